#pragma once
// What the actions answered for each entry of vorna.config, for the configuration check. The
// server itself passes no report: the loader ignores the answers.
#include <functional>
#include <string>

#include "base/action_result.hpp"

namespace vorna::config {

enum class EntryVerdict {
  applied,    // the action took the value
  unchanged,  // a setting already in force (the loader keeps it)
  refused,  // the action refused it: a setting goes back to its default, other entries are left out
  skipped,  // never reached an action (a site without its directories, a value of the wrong type)
};

struct EntryOutcome {
  std::string site;       // "" for the lists and the settings
  std::string subdomain;  // "" for a site's root
  std::string section;    // "." settings, "@" "#" "_" lists, or a host's section key
  std::string name;
  std::string value;  // as written in the file (JSON text unless a plain text)
  EntryVerdict verdict = EntryVerdict::applied;
  std::string message;  // the action's own message
};

using EntryReport = std::function<void(const EntryOutcome&)>;

// The verdict of an action's answer: applied when it succeeded, refused otherwise.
inline EntryVerdict verdictOf(const ActionResult& result) {
  return result.ok ? EntryVerdict::applied : EntryVerdict::refused;
}

}  // namespace vorna::config
