/*
 * Turns the arguments after the program's name into one command, and builds the texts for version
 * and help output. Parsing neither prints nor exits: a mistake comes back as a command of its own
 * with a one-line problem, and the caller acts on it. The help text is put together from the usage
 * text and a table of environment variables, so a row added to the table appears in the help
 * without another edit.
 */
#include "cli/command_line.hpp"

#include "core/startup.hpp"

#ifndef VORNA_VERSION
#error "VORNA_VERSION is set by the build (the project's version)"
#endif

namespace vorna::cli {
namespace {

struct Variable {
  const char* name;
  // Printed unwrapped on one line, however long the text is.
  const char* meaning;
};

// Every variable the program reads, in the order an operator meets them.
constexpr Variable kVariables[] = {
    {"VORNA_DIR", "start directory (default: the working directory)"},
    {"VORNA_USER", "console user name (default: Vorna)"},
    {"VORNA_PASSWORD", "console password (default: set when the program was built)"},
    {"VORNA_HTTP_PORT", "port of the plain HTTP listener (default: 80)"},
    {"VORNA_HTTPS_PORT", "port of the HTTPS listener (default: 443)"},
    {"VORNA_PASS_SECONDS",
     "seconds between passes of the main loop: rescan, configuration re-read, expiry sweep "
     "(default: 30)"},
    {"VORNA_STOP_SECONDS",
     "seconds the requests in flight get to finish after SIGTERM or SIGINT (default: 10)"},
    {"VORNA_PROXY_FROM",
     "behind a load balancer: its addresses and CIDR ranges, comma-separated; connections from "
     "them open with a PROXY protocol header (versions 1 and 2), others are refused (default: "
     "off)"},
    {"VORNA_ACCESS_LOG",
     "file to append one line per request to, in the combined log format; reopened on SIGHUP "
     "(default: no access log)"},
    {"PATH",
     "where certbot is looked up; handed to CGI programs (a built-in search path when unset)"},
    {"HOME, USER, LANG, LC_*, TZ, TMPDIR, XDG_*, proxies, trust store, CERTBOT_*, AWS_*, "
     "GOOGLE_*, AZURE_*, CLOUDSDK_*",
     "handed to certbot and its DNS plug-ins, nothing else of the environment"},
};

}  // namespace

// Options match by exact text and exact argument count. `--version extra` therefore reaches the
// last branch and is reported as "unknown arguments: --version extra".
CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  // The defaults of CommandLine already mean serving, with both texts empty.
  if (args.empty()) return line;
  const std::string& first = args[0];
  if (first == "--version" && args.size() == 1) {
    line.command = Command::version;
  } else if (first == "--help" && args.size() == 1) {
    line.command = Command::help;
  } else if (first == "--check-config" && args.size() == 2) {
    line.command = Command::checkConfig;
    line.configPath = args[1];
  } else if (first == "--check-config" && args.size() == 1) {
    // Without this branch a missing path would be reported as an unknown argument, although the
    // option itself is known.
    line.command = Command::wrongUsage;
    line.problem = "--check-config needs the path of a configuration file";
  } else {
    line.command = Command::wrongUsage;
    line.problem = "unknown arguments:";
    for (const std::string& arg : args) line.problem += " " + arg;
  }
  return line;
}

// VORNA_VERSION must expand to quoted text: a bare number such as 1.2 could not be joined to a
// std::string.
std::string versionText() { return std::string(kProductName) + " " + VORNA_VERSION + "\n"; }

std::string usageText() {
  return "Usage:\n"
         "  vorna                      serve the start directory until SIGTERM or SIGINT\n"
         "  vorna --check-config PATH  show what the configuration file at PATH would apply and\n"
         "                             what it would refuse, changing nothing\n"
         "  vorna --version            print the product name and version\n"
         "  vorna --help               print this help\n";
}

std::string helpText() {
  std::string text = std::string(kProductName) + ": a multi-site web server.\n\n" + usageText() +
                     "\nEnvironment:\n";
  // The name is indented by two spaces and its meaning by six on the next line, so names of
  // different lengths need no column alignment.
  for (const Variable& v : kVariables) {
    text.append("  ").append(v.name).append("\n      ").append(v.meaning).append("\n");
  }
  text +=
      "\nStopping: on SIGTERM or SIGINT the server refuses new connections, closes idle ones,\n"
      "lets the requests in flight finish for up to VORNA_STOP_SECONDS, then ends the programs\n"
      "still running and exits with status 0. A second signal ends it at once with status\n"
      "128 + the signal's number (130 for SIGINT, 143 for SIGTERM).\n";
  return text;
}

}  // namespace vorna::cli
