#pragma once
// `settingWriters`: the actions that change the global settings, limits and timeouts and save
// the configuration file, keyed "." -> setting key.
//
// Each action takes (value, confirmation) and takes tablesLock itself for its
// read-check-write: call it WITHOUT the lock. "C" builds the document under the lock and
// writes the file after releasing it; "M" examines the directory without the lock.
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
