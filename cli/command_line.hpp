#pragma once
// The program's command line. Without arguments it serves; `--version`, `--help` and
// `--check-config PATH` answer and exit.
#include <string>
#include <vector>

namespace vorna::cli {

enum class Command { serve, version, help, checkConfig, wrongUsage };

struct CommandLine {
  Command command = Command::serve;
  std::string configPath;  // for checkConfig
  std::string problem;     // for wrongUsage: what was wrong, one line
};

// `args`: the arguments after the program's name.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// "ZENVA Vorna <version>" and a line feed.
std::string versionText();
// The usage lines.
std::string usageText();
// The usage, then every environment variable the program reads and what it does.
std::string helpText();

}  // namespace vorna::cli
