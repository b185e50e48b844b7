#include "config/config_loading.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/fs_util.hpp"
#include "base/log.hpp"
#include "config/setting_default_table.hpp"
#include "core/setting_defaults.hpp"
#include "core/site_registry.hpp"

namespace vorna::config {
namespace {

using nlohmann::json;

const json& emptyObject() {
  static const json empty = json::object();
  return empty;
}

// A top-level member whose value is not an object counts as an empty one.
const json& section(const json& document, const char* key) {
  auto it = document.find(key);
  return it != document.end() && it->is_object() ? *it : emptyObject();
}

void applyLists(SharedTables& tables, const json& document, const ConfigActions& actions) {
  tables.write([&](Tables& t) {
    for (const char* key : {"@", "#", "_"}) {
      if (!document.contains(key)) continue;
      const ListWriter& write = actions.lists.at(key);
      // Fixed entries written in their object form are skipped: only strings are entries.
      for (const auto& [name, value] : section(document, key).items()) {
        if (value.is_string()) write(t, name, value.get_ref<const std::string&>(), true);
      }
    }
  });
}

void applySettings(SharedTables& tables, const json& document) {
  const bool present = document.contains(".");
  const json& settings = section(document, ".");
  const auto& defaults = settingDefaults().at(".");
  const auto& unchanged = settingUnchangedMessages().at(".");
  for (const std::string& key : settingKeys().at(".")) {
    if (present) {
      auto it = settings.find(key);
      if (it != settings.end() && it->is_string()) {
        std::string password =
            tables.read([](const Tables& t) { return std::string(t.settings.password); });
        auto [ok, message] =
            settingWriters().at(".").at(key)(tables, {it->get<std::string>(), password});
        if (ok || unchanged.at(key).contains(message)) continue;
      }
    }
    tables.write([&](Tables& t) { defaults.at(key)(t); });
  }
}

bool isSectionKey(std::string_view name) {
  return name == "!" || name == "=" || name == "$" || name == "." || name == "?" || name == "-" ||
         name == "&";
}

// Each site check examines its directories outside the hold and each section writer takes the
// hold for its own changes, so no directory is listed while the tables are held.
void applySites(SharedTables& tables, const json& document, const ConfigActions& actions) {
  for (const auto& [site, siteValue] : document.items()) {
    if (site == ".") continue;
    if (!siteExistenceCheck(tables, site, "")) continue;
    if (!siteValue.is_object()) continue;
    for (const auto& [subdomain, data] : siteValue.items()) {
      if (isSectionKey(subdomain)) continue;
      if (!subdomain.empty() && !siteExistenceCheck(tables, site, subdomain)) continue;
      if (!data.is_object()) continue;
      for (const auto& [key, entries] : data.items()) {
        auto writer = actions.sections.find(key);
        if (writer == actions.sections.end()) continue;
        writer->second(tables, false, entries, true, {site, subdomain});
      }
    }
  }
}

void allDefaults(SharedTables& tables) {
  tables.write([](Tables& t) { applyAllSettingDefaults(t); });
}

}  // namespace

void readSiteConfigFrom(SharedTables& tables, const std::string& path,
                        const ConfigActions& actions) {
  if (!fileExists(path)) {
    allDefaults(tables);
    return;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  if (in) content << in.rdbuf();
  if (!in || in.bad()) {
    logLine("Config file: " + path + " " + std::strerror(errno ? errno : EIO));
    allDefaults(tables);
    return;
  }
  const std::string text = content.str();
  // The JSON reader would skip a byte-order mark; the file format has none.
  json document;
  if (!text.starts_with("\xEF\xBB\xBF")) document = json::parse(text, nullptr, false);
  if (text.starts_with("\xEF\xBB\xBF") || document.is_discarded()) {
    logLine("Config file: " + path + " <nil>");
    allDefaults(tables);
    return;
  }
  if (!document.is_object()) document = json::object();

  applyLists(tables, document, actions);
  applySettings(tables, document);
  applySites(tables, document, actions);
}

std::function<void(SharedTables&, const std::string&)> configLoader(ConfigActions actions) {
  return [actions = std::move(actions)](SharedTables& tables, const std::string& path) {
    readSiteConfigFrom(tables, path, actions);
  };
}

}  // namespace vorna::config
