#pragma once
// The host-name grammar and the wildcard markers of directory names. These read no tables;
// the matching of names against the registered sites is in serving/host_names.hpp. They live
// here because the site registry, below the request-serving layer, validates names too.
#include <string>
#include <string_view>
#include <utility>

#include "base/action_result.hpp"

namespace vorna {

// `hostDisposition`: true when `name` is ill-formed: empty or longer than 220 bytes; starting
// or ending with "." or "-"; holding "--", "..", ".-" or "-."; or holding a "*" anywhere but
// as the whole name or as a leading "*.".
bool hostDisposition(std::string_view name);

// `hostParts`: trailing dots dropped, empty labels skipped. The labels before the
// third-to-last are joined with "." into `leading`; missing parts are empty.
struct HostParts {
  std::string leading;
  std::string third;
  std::string second;
  std::string last;
};
HostParts hostParts(std::string_view name);

// `hostOk`: (true, "") for a valid host name, else (false, the console's message):
// "Dirección incorrecta", "Caracteres incorrectos", "TLD incorrecto", "Dominio incorrecto"
// or "Longitud excesiva", the first failing check winning.
ActionResult hostOk(std::string_view name);

// `changeWildcards`: every "*" replaced by `marker` ("#" gives a name's directory form).
std::string changeWildcards(std::string_view name, std::string_view marker = "#");

// `putWildcards`: every occurrence of `marker` replaced by "*" (a directory name's host form).
std::string putWildcards(std::string_view name, std::string_view marker = "#");

}  // namespace vorna
