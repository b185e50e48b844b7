#pragma once
// Log lines of the system. Each line is written whole with one write(2) and reaches the
// output at once, so lines from different threads never interleave, even on a pipe.
#include <string_view>

namespace vorna {

// Writes `line` and a line feed to standard output.
void logLine(std::string_view line);

// Writes `line` and a line feed to standard error, prefixed with the local date and time
// as "YYYY/MM/DD HH:MM:SS ".
void logErrorLine(std::string_view line);

}  // namespace vorna
