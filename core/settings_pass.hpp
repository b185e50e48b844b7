#pragma once
// The configuration pass run at start-up and on every main-loop tick.
#include "core/tables.hpp"

namespace vorna {

// One pass: lists the start directory (printing "Start dir: <A> <error>" and stopping when it
// cannot be listed), then, when the configuration file's stamp (its modification time in Unix
// ns, or 1 when it cannot be inspected) changed since the last pass, stores the new stamp and
// applies the configuration: every setting goes back to its default.
void updateSettings(Tables& tables, bool periodic);

}  // namespace vorna
