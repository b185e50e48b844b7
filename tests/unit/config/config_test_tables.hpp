#pragma once
// Fresh tables as start-up leaves them, for the action tests.
#include <optional>
#include <string>

#include "core/setting_defaults.hpp"
#include "core/shared_tables.hpp"
#include "core/startup.hpp"
#include "support/test_support.hpp"

namespace vorna::test {

inline void seedTables(Tables& tables, const std::string& startDir) {
  CaptureStdout quiet;
  initializeTables(
      tables, [](const char*) -> std::optional<std::string> { return std::nullopt; }, 0);
  applyAllSettingDefaults(tables);
  tables.settings.startDir = startDir;
  tables.settings.password = "secret";
}

}  // namespace vorna::test
