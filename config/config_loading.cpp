/*
 * Turns the text of the configuration file into changes of the shared tables. The file is read and
 * parsed whole before a table is touched, and a failure up to that point ends in the setting
 * defaults alone. After that, three passes walk the same parsed document, each finding the action
 * for an entry by its key in `ConfigActions`. A refused entry costs only itself, and the pass goes
 * on with the next one. The passes hold references into the document, so it has to outlive them.
 */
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

// Static, because `section` hands out a reference to it that must stay valid after the call.
const json& emptyObject() {
  static const json empty = json::object();
  return empty;
}

// A top-level member whose value is not an object counts as an empty one.
const json& section(const json& document, const char* key) {
  auto it = document.find(key);
  return it != document.end() && it->is_object() ? *it : emptyObject();
}

// A string is shown without its JSON quotes; other values keep their JSON form, so the number 5
// gives "5" and an empty array "[]".
std::string entryText(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Calling an empty std::function throws, so this test lets callers report without checking for a
// listener.
void report(const ConfigActions& actions, EntryOutcome outcome) {
  if (actions.report) actions.report(outcome);
}

// Applies the three lists in one hold. Outcomes are gathered inside it and handed out after it, so
// the listener never runs while the tables are held.
void applyLists(SharedTables& tables, const json& document, const ConfigActions& actions) {
  std::vector<EntryOutcome> outcomes;
  tables.write([&](Tables& t) {
    for (const char* key : {"@", "#", "_"}) {
      if (!document.contains(key)) continue;
      const ListWriter& write = actions.lists.at(key);
      // Fixed entries written in their object form are skipped: only strings are entries.
      for (const auto& [name, value] : section(document, key).items()) {
        if (!value.is_string()) continue;
        ActionResult result = write(t, name, value.get_ref<const std::string&>(), true);
        if (actions.report) {
          outcomes.push_back(
              {"", "", key, name, entryText(value), verdictOf(result), std::move(result.message)});
        }
      }
    }
  });
  for (EntryOutcome& outcome : outcomes) report(actions, std::move(outcome));
}

// Walks the known settings, not the file's members, so a setting the file leaves out is still
// given its default.
void applySettings(SharedTables& tables, const json& document, const ConfigActions& actions) {
  const bool present = document.contains(".");
  const json& settings = section(document, ".");
  const auto& defaults = settingDefaults().at(".");
  const auto& unchanged = settingUnchangedMessages().at(".");
  for (const std::string& key : settingKeys().at(".")) {
    if (present) {
      auto it = settings.find(key);
      if (it != settings.end() && it->is_string()) {
        // Read again for each key, because a setting applied earlier in this loop may have changed
        // the password that the next action receives.
        std::string password =
            tables.read([](const Tables& t) { return std::string(t.settings.password); });
        auto [ok, message] =
            actions.settings.at(".").at(key)(tables, {it->get<std::string>(), password});
        // An action also answers not ok when the value is already in force. Those messages are
        // listed in `unchanged`; without this test such a setting would fall through to its
        // default and lose the value the file asks for.
        const bool keep = ok || unchanged.at(key).contains(message);
        report(actions, {"", "", ".", key, entryText(*it),
                         ok     ? EntryVerdict::applied
                         : keep ? EntryVerdict::unchanged
                                : EntryVerdict::refused,
                         message});
        if (keep) continue;
      } else if (it != settings.end()) {
        report(actions, {"", "", ".", key, entryText(*it), EntryVerdict::skipped,
                         "not a text: the default applies"});
      }
    }
    // Reached when the key is missing, its value is not a string, or the action refused it.
    tables.write([&](Tables& t) { defaults.at(key)(t); });
  }
  // From here on nothing is changed: the loop only tells the listener about names that have no
  // action.
  if (!actions.report) return;
  for (const auto& [key, value] : settings.items()) {
    if (!actions.settings.at(".").contains(key)) {
      report(actions,
             {"", "", ".", key, entryText(value), EntryVerdict::skipped, "not a setting: ignored"});
    }
  }
}

// Section names can stand beside the subdomains in a site object. The root's own sections are read
// from the subdomain "", so these names must not be examined as subdomains.
bool isSectionKey(std::string_view name) {
  return name == "!" || name == "=" || name == "$" || name == "." || name == "?" || name == "-" ||
         name == "&";
}

// Each site check examines its directories outside the hold and each section writer takes the
// hold for its own changes, so no directory is listed while the tables are held.
// A pair whose directories fail the site checks is left out with all its sections.
// The lists' keys are examined as site names too, but a report does not count them as sites.
bool pairExists(SharedTables& tables, const std::string& site, const std::string& subdomain,
                const ConfigActions& actions) {
  ActionResult result = siteExistenceResult(tables, site, subdomain);
  const bool listKey = subdomain.empty() && (site == "@" || site == "#" || site == "_");
  if (!result.ok && !listKey) {
    report(actions, {site, subdomain, "", "", "", EntryVerdict::skipped,
                     result.message + ": its entries are left out"});
  }
  return result.ok;
}

void applySites(SharedTables& tables, const json& document, const ConfigActions& actions) {
  for (const auto& [site, siteValue] : document.items()) {
    // Unlike the list keys, the settings key never reaches the site check.
    if (site == ".") continue;
    if (!pairExists(tables, site, "", actions)) continue;
    if (!siteValue.is_object()) continue;
    for (const auto& [subdomain, data] : siteValue.items()) {
      if (isSectionKey(subdomain)) continue;
      // The root was already examined with its site above, so "" is not checked a second time.
      if (!subdomain.empty() && !pairExists(tables, site, subdomain, actions)) continue;
      if (!data.is_object()) continue;
      for (const auto& [key, entries] : data.items()) {
        auto writer = actions.sections.find(key);
        if (writer == actions.sections.end()) {
          report(actions, {site, subdomain, key, "", entryText(entries), EntryVerdict::skipped,
                           "not a section: ignored"});
          continue;
        }
        // The returned result is dropped here, since the loader acts on no section's answer.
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
  // An empty file sets the fail bit on `content`, not on `in`; it passes the next check and is
  // then rejected as invalid JSON.
  if (in) content << in.rdbuf();
  if (!in || in.bad()) {
    // A stream can fail without setting errno; EIO then stands in so that the line still names an
    // error.
    logLine("Config file: " + path + " " + std::strerror(errno ? errno : EIO));
    allDefaults(tables);
    return;
  }
  const std::string text = content.str();
  // The JSON reader would skip a byte-order mark; the file format has none.
  json document;
  // With the last argument false, bad input yields a discarded value instead of an exception.
  // After a byte-order mark `document` stays null, which does not count as discarded, so the next
  // condition tests the mark again.
  if (!text.starts_with("\xEF\xBB\xBF")) document = json::parse(text, nullptr, false);
  if (text.starts_with("\xEF\xBB\xBF") || document.is_discarded()) {
    logLine("Config file: " + path + " <nil>");
    allDefaults(tables);
    return;
  }
  // Valid JSON of another shape, such as [], is treated as {}: nothing is logged, and
  // `applySettings` puts each setting to its default.
  if (!document.is_object()) document = json::object();

  applyLists(tables, document, actions);
  applySettings(tables, document, actions);
  applySites(tables, document, actions);
}

std::function<void(SharedTables&, const std::string&)> configLoader(ConfigActions actions) {
  return [actions = std::move(actions)](SharedTables& tables, const std::string& path) {
    readSiteConfigFrom(tables, path, actions);
  };
}

}  // namespace vorna::config
