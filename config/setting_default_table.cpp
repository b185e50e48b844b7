/*
 * Builds, once, the table that maps a setting key to the function restoring its built-in value in
 * Tables. Callers share that table through one const reference.
 */
#include "config/setting_default_table.hpp"

namespace vorna::config {
namespace {

SettingDefaults buildDefaults() {
  TextMap<SettingDefault> settings;
  // These keys get actions that change nothing, so a caller can look up and call any of the 14
  // keys without a special case.
  for (const char* key : {"C", "U", "P", "M"}) settings[key] = [](Tables&) {};
  settings["MUB"] = [](Tables& t) { t.maxUriBytes = kDefaultMaxUriBytes; };
  settings["MHB"] = [](Tables& t) { t.maxHeaderBytes = kDefaultMaxHeaderBytes; };
  settings["MBB"] = [](Tables& t) { t.maxBodyBytes = kDefaultMaxBodyBytes; };
  settings["CIL"] = [](Tables& t) { t.rateLimits.windowLife = kDefaultCIL; };
  settings["CIS"] = [](Tables& t) { t.rateLimits.interval = kDefaultCIS; };
  settings["CII"] = [](Tables& t) { t.rateLimits.eventsPerInterval = kDefaultCII; };
  settings["RT"] = [](Tables& t) { t.timeouts.read = kDefaultReadTimeout; };
  settings["RHT"] = [](Tables& t) { t.timeouts.readHeader = kDefaultReadHeaderTimeout; };
  settings["WT"] = [](Tables& t) { t.timeouts.write = kDefaultWriteTimeout; };
  settings["IT"] = [](Tables& t) { t.timeouts.idle = kDefaultIdleTimeout; };
  SettingDefaults table;
  table["."] = std::move(settings);
  return table;
}

}  // namespace

const SettingDefaults& settingDefaults() {
  // The first call builds the table; C++ makes that initialisation thread-safe, and later calls
  // return the same object.
  static const SettingDefaults table = buildDefaults();
  return table;
}

}  // namespace vorna::config
