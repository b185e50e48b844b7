#pragma once
// The files built into the program for the console: area ("admin" public, "inside" signed-in)
// and file name to bytes. Built at compile time from console/assets/<area>/; never changes.
#include <optional>
#include <string_view>

namespace vorna::console {

// The bytes of the built-in file `name` of `area`, or nothing when there is none. Names match
// exactly (no path resolution, no case folding); the bytes live for the whole program.
std::optional<std::string_view> embeddedFile(std::string_view area, std::string_view name);

}  // namespace vorna::console
