#pragma once
// `settingDefaults`: section "." -> setting key -> the function that puts that one setting
// back to its built-in value (core/tables.hpp holds the values).
#include <functional>

#include "core/shared_tables.hpp"

namespace vorna::config {

using SettingDefault = std::function<void(Tables&)>;
using SettingDefaults = TextMap<TextMap<SettingDefault>>;

// The table with its 14 keys: C, U, P, M (no default to restore), MUB, MHB, MBB, CIL, CIS,
// CII, RT, RHT, WT, IT.
const SettingDefaults& settingDefaults();

}  // namespace vorna::config
