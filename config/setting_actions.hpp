#pragma once
// `settingWriters`: the actions that change the global settings, limits and timeouts and save
// the configuration file, keyed "." -> setting key.
//
// Each action takes (value, confirmation) and does its read-check-write in one hold. "C" writes
// the file after the hold; "M" examines the directory before it.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/action_result.hpp"
#include "core/shared_tables.hpp"

namespace vorna::config {

using SettingWriter =
    std::function<ActionResult(SharedTables&, const std::vector<std::string>& args)>;
using SettingWriters = TextMap<TextMap<SettingWriter>>;

// "." -> the 14 keys C, U, P, M, MUB, MHB, MBB, CIL, CIS, CII, RT, RHT, WT, IT.
const SettingWriters& settingWriters();

// "." -> the same keys in the order the loader applies them (CIS before CII, RT before RHT).
const TextMap<std::vector<std::string>>& settingKeys();

// "." -> key -> the failure messages that mean "this value is already in force".
const TextMap<TextMap<std::set<std::string, std::less<>>>>& settingUnchangedMessages();

}  // namespace vorna::config
