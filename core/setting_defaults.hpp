#pragma once
// `settingDefaults`: section "." -> setting key -> the function that puts that one setting
// back to its built-in value.
#include <functional>

#include "core/shared_tables.hpp"

namespace vorna {

using SettingDefault = std::function<void(Tables&)>;
using SettingDefaults = TextMap<TextMap<SettingDefault>>;

// The table with its 14 keys: C, U, P, M (no default to restore), MUB, MHB, MBB, CIL, CIS,
// CII, RT, RHT, WT, IT.
const SettingDefaults& settingDefaults();

// Runs every default of section ".".
void applyAllSettingDefaults(Tables& tables);

}  // namespace vorna
