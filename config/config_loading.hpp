#pragma once
// `readSiteConfigFrom`: reads vorna.config and applies it through the same actions the console
// uses, so stored values pass the console's validation.
#include <functional>
#include <string>

#include "config/list_actions.hpp"
#include "config/section_actions.hpp"
#include "config/setting_actions.hpp"
#include "core/shared_tables.hpp"

namespace vorna::config {

// The action tables the loader applies the file through, and who hears each entry's answer
// (nobody in the server; the configuration check prints them). The section writers report on
// their own: build them with the same report.
struct ConfigActions {
  ListWriters lists = listWriters();
  SectionWriters sections = sectionWriters();
  SettingWriters settings = settingWriters();
  EntryReport report = {};
};

// Reads and applies the file at `path`: the lists, then the 14 settings in `settingKeys`
// order, then the sites and subdomains whose directories exist, each section through its
// writer with report off and loading on. A missing file, an unreadable one or one that is not
// valid JSON (a byte-order mark included) puts every setting back to its default and leaves
// lists and sites as they are; the last two print "Config file: <path> <error>" ("<nil>" for
// invalid JSON). The file is read before any hold; directories are examined outside holds.
void readSiteConfigFrom(SharedTables& tables, const std::string& path,
                        const ConfigActions& actions);

// The function for `SiteHooks::readSiteConfigFrom`, holding its own copy of the actions.
std::function<void(SharedTables&, const std::string&)> configLoader(ConfigActions actions = {});

}  // namespace vorna::config
