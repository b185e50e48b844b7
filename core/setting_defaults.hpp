#pragma once
// The built-in values of the settings that have one: the size limits, the rate limits and the
// four timeouts. The table that restores them one by one, by setting key, is config's
// `settingDefaults`.
#include "core/shared_tables.hpp"

namespace vorna {

// Puts every limit, rate limit and timeout back to its built-in value.
void applyAllSettingDefaults(Tables& tables);

}  // namespace vorna
