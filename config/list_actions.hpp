#pragma once
// `listWriters` and `listRemovers`: the actions on the three global lists, keyed "@" denied
// addresses, "#" response pages, "_" URI character replacements.
// Each runs inside one hold, from its first lookup to its last change.
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/action_result.hpp"
#include "core/shared_tables.hpp"

namespace vorna::config {

// `loading`: the texts come from vorna.config and are taken as they stand; from the console they
// carry the query's character replacements, which are turned back.
using ListWriter = std::function<ActionResult(Tables&, std::string_view key, std::string_view value,
                                              bool loading)>;
using ListRemover = std::function<ActionResult(Tables&, std::string_view key)>;
using ListWriters = TextMap<ListWriter>;
using ListRemovers = TextMap<ListRemover>;

// The current Unix second, for the expiry of denials.
using UnixClock = std::function<std::int64_t()>;

// The three writers; the "@" writer reads the time from `now` (the wall clock by default).
ListWriters listWriters(UnixClock now = {});

// The three removers.
const ListRemovers& listRemovers();

}  // namespace vorna::config
