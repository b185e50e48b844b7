#pragma once
// What the console reaches beyond the shared tables: the action tables it calls and the site
// registry's hooks. main builds one and keeps it for the life of the process.
#include <cstdint>
#include <functional>

#include "config/list_actions.hpp"
#include "config/section_actions.hpp"
#include "config/setting_actions.hpp"
#include "core/site_registry.hpp"

namespace vorna::console {

// Seconds a session lives after its last use in the signed-in area.
inline constexpr std::int64_t kSessionSeconds = 600;
// The byte budget of a multipart sign-in form.
inline constexpr std::int64_t kSignInBudget = 1024;

struct ConsoleServices {
  config::SettingWriters settingWriters;
  config::SectionWriters sectionWriters;
  config::SectionRemovers sectionRemovers;
  config::ListWriters listWriters;
  config::ListRemovers listRemovers;
  config::OptionWriters optionWriters;
  // The removal of a site's certificates, and the rebuild after the sites directory changed.
  SiteHooks siteHooks;
  // The current Unix second (sessions); the wall clock when empty.
  std::function<std::int64_t()> now;
};

}  // namespace vorna::console
