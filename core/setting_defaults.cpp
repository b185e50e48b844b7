#include "core/setting_defaults.hpp"

namespace vorna {
namespace {

SettingDefaults buildDefaults() {
  TextMap<SettingDefault> settings;
  for (const char* key : {"C", "U", "P", "M"}) settings[key] = [](Tables&) {};
  settings["MUB"] = [](Tables& t) { t.maxUriBytes = kDefaultMaxUriBytes; };
  settings["MHB"] = [](Tables& t) { t.maxHeaderBytes = kDefaultMaxHeaderBytes; };
  settings["MBB"] = [](Tables& t) { t.maxBodyBytes = kDefaultMaxBodyBytes; };
  settings["CIL"] = [](Tables& t) { t.rateLimits.windowLife = kDefaultCIL; };
  settings["CIS"] = [](Tables& t) { t.rateLimits.interval = kDefaultCIS; };
  settings["CII"] = [](Tables& t) { t.rateLimits.eventsPerInterval = kDefaultCII; };
  settings["RT"] = [](Tables& t) { t.timeouts.read = 5 * kNanosPerSecond; };
  settings["RHT"] = [](Tables& t) { t.timeouts.readHeader = 1 * kNanosPerSecond; };
  settings["WT"] = [](Tables& t) { t.timeouts.write = 10 * kNanosPerSecond; };
  settings["IT"] = [](Tables& t) { t.timeouts.idle = 2 * kNanosPerSecond; };
  SettingDefaults table;
  table["."] = std::move(settings);
  return table;
}

}  // namespace

const SettingDefaults& settingDefaults() {
  static const SettingDefaults table = buildDefaults();
  return table;
}

void applyAllSettingDefaults(Tables& tables) {
  for (const auto& [key, restore] : settingDefaults().at(".")) restore(tables);
}

}  // namespace vorna
