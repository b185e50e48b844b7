#pragma once
// `sectionWriters` and `sectionRemovers`: the actions that add, change and remove the entries
// of a host's seven sections, keyed "!" options, "=" rewrites, "$" MIME types, "." headers,
// "?" preprocessors, "-" index names, "&" aliases.
//
// The console calls them with report on and one entry; the configuration loader with report
// off and a whole section from the file; the site scan the "!" writer with the host's options.
// Each action takes the tables' lock itself: the six table sections hold it for their whole
// run; the "!" section calls the option actions, which hold it around their own steps.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/action_result.hpp"
#include "config/entry_report.hpp"
#include "core/shared_tables.hpp"

namespace vorna::config {

// The option actions behind the "!" section, keyed E, A, C, S, R, W. Called with (loading,
// texts): [value, site, subdomain] through the "!" section, [value, site, subdomain, e-mail,
// adapter] from the console. They come with the certificates subsystem; the "!" section calls
// the options this table holds and leaves the others alone.
using OptionWriter =
    std::function<ActionResult(SharedTables&, bool loading, const std::vector<std::string>& texts)>;
using OptionWriters = TextMap<OptionWriter>;

// The six option actions by what they change; `optionWriters` keys them as the file and the
// console name them.
struct HostOptionActions {
  OptionWriter certificateEmail;    // E
  OptionWriter certificateAdapter;  // A
  OptionWriter certificate;         // C: obtain, report or remove the certificate
  OptionWriter httpsRedirect;       // S
  OptionWriter redirectWwwToBare;   // R
  OptionWriter redirectBareToWww;   // W
};
OptionWriters optionWriters(HostOptionActions actions);

// (report, data, loading, [site, subdomain]); data must be an object of name -> value.
using SectionWriter =
    std::function<ActionResult(SharedTables&, bool report, const nlohmann::json& data, bool loading,
                               const std::vector<std::string>& pair)>;
using SectionWriters = TextMap<SectionWriter>;

// (report, data, [site, subdomain]); the data's names are the entries to remove.
using SectionRemover = std::function<ActionResult(
    SharedTables&, bool report, const nlohmann::json& data, const std::vector<std::string>& pair)>;
using SectionRemovers = TextMap<SectionRemover>;

// The seven writers; the "!" writer calls through a copy of `optionWriters`. With report off,
// `report` (when set) hears each entry's answer.
SectionWriters sectionWriters(OptionWriters optionWriters = {}, EntryReport report = {});

// The seven removers ("!" changes nothing).
const SectionRemovers& sectionRemovers();

// Applies a host's stored options through the "!" writer of `writers`, with report off and
// loading on: booleans as "1"/"0", the certificate position in decimal, texts form-encoded.
// A host without options is left alone.
void applyHostOptions(const SectionWriters& writers, SharedTables& tables, const std::string& site,
                      const std::string& subdomain);

}  // namespace vorna::config
