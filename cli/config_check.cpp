#include "cli/config_check.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/clock.hpp"
#include "certs/certificate_job.hpp"
#include "certs/option_actions.hpp"
#include "config/config_loading.hpp"
#include "core/startup.hpp"
#include "net/tls/tls_config.hpp"

namespace vorna::cli {
namespace {

using config::EntryOutcome;
using config::EntryVerdict;

// Stand-ins for the two actions that reach beyond the tables.
constexpr const char* kSaveNotWritten = "the file would be saved here; a check writes nothing";
constexpr const char* kCertificateNotRequested =
    "the certificate would be checked or requested here; a check requests nothing";

const char* verdictName(EntryVerdict verdict) {
  switch (verdict) {
    case EntryVerdict::applied:
      return "applied  ";
    case EntryVerdict::unchanged:
      return "unchanged";
    case EntryVerdict::refused:
      return "refused  ";
    case EntryVerdict::skipped:
      return "skipped  ";
  }
  return "";
}

// "<verdict> <where> <name> = "<value>" -> <message>", where is "." for the settings, the
// list's key, or the host and the section's key.
std::string outcomeLine(const EntryOutcome& o) {
  std::string line = verdictName(o.verdict);
  line += ' ';
  if (!o.site.empty()) {
    line += o.subdomain.empty() ? o.site : o.subdomain + "." + o.site;
    if (!o.section.empty()) line += ' ';
  }
  line += o.section;
  if (!o.name.empty()) line += ' ' + o.name;
  if (!o.value.empty()) {
    line += " = " +
            nlohmann::json(o.value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  line += " -> " + o.message;
  return line;
}

struct Counts {
  int applied = 0;
  int unchanged = 0;
  int refused = 0;
  int skipped = 0;
  void add(EntryVerdict verdict) {
    switch (verdict) {
      case EntryVerdict::applied:
        ++applied;
        break;
      case EntryVerdict::unchanged:
        ++unchanged;
        break;
      case EntryVerdict::refused:
        ++refused;
        break;
      case EntryVerdict::skipped:
        ++skipped;
        break;
    }
  }
};

// The reason the file cannot be checked, or "" when it is a JSON document the loader reads.
std::string unreadable(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read " + path + ": " + std::strerror(errno ? errno : ENOENT);
  std::ostringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  // The loader refuses a byte-order mark, which the JSON reader would skip.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return path + " is not valid JSON: it starts with a byte-order mark";
  }
  try {
    [[maybe_unused]] nlohmann::json document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return path + " is not valid JSON: " + e.what();
  }
  return "";
}

std::string startDirectoryOf(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  std::string dir = (ec ? std::filesystem::path(path) : absolute).parent_path().string();
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

int checkConfig(const std::string& path, const std::function<void(std::string_view)>& print) {
  if (std::string reason = unreadable(path); !reason.empty()) {
    print(reason);
    return 1;
  }

  SharedTables tables;
  tables.write([](Tables& t) {
    initializeTables(
        t, [](const char*) { return std::nullopt; }, unixNanos());
  });
  const std::string startDir = startDirectoryOf(path);
  tables.write([&startDir](Tables& t) { t.settings.startDir = startDir; });
  print("Checking " + path + " over the start directory " + startDir + "; nothing is changed.");

  Counts counts;
  const config::EntryReport report = [&](const EntryOutcome& outcome) {
    counts.add(outcome.verdict);
    print(outcomeLine(outcome));
  };

  // The option actions of the server, over a TLS configuration and a certificate job of the
  // check's own; the job is never asked for anything, since "C" is replaced.
  net::TlsConfig tls;
  certs::CertificateJobs jobs(tables);
  certs::CertificateServices services{tls, jobs, {}};
  config::HostOptionActions options = certs::optionActions(services);
  options.certificate = [](SharedTables&, bool, const std::vector<std::string>&) {
    return ActionResult{true, kCertificateNotRequested};
  };

  config::ConfigActions actions;
  actions.sections = config::sectionWriters(config::optionWriters(std::move(options)), report);
  actions.settings["."]["C"] = [](SharedTables&, const std::vector<std::string>&) {
    return ActionResult{true, kSaveNotWritten};
  };
  actions.report = report;
  config::readSiteConfigFrom(tables, path, actions);

  print(std::to_string(counts.applied) + " applied, " + std::to_string(counts.unchanged) +
        " unchanged, " + std::to_string(counts.refused) + " refused, " +
        std::to_string(counts.skipped) + " skipped.");
  return 0;
}

}  // namespace vorna::cli
