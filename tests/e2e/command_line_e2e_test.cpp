// The real binary's command line: --version, --help, --check-config and wrong arguments.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/test_support.hpp"

namespace vorna::test {
namespace {

// Runs the binary once per case with the given arguments and compares exit status, standard output
// and standard error. runBinary() gathers these in a Finished whose status stays empty when the
// process could not be started, and an empty status equals no number, so the status checks fail by
// themselves. The help test takes its expected names from the source tree, and the configuration
// check is framed by two snapshots of the directory it reads.
struct Finished {
  std::optional<int> status;
  std::string out;
  std::string err;
};

Finished runBinary(const std::vector<std::string>& args, const std::string& workDir) {
  ServerProcess process;
  Finished run;
  if (!process.start({}, workDir, args)) return run;
  run.status = process.waitForExit(20s);
  run.out = process.output();
  run.err = process.errors();
  return run;
}

// Every "VORNA_..." name the program's sources quote, outside the tests.
std::set<std::string> environmentNamesInSources() {
  std::set<std::string> names;
  // The quotes must enclose the name exactly: "VORNA_DIR" is found, while a name inside a longer
  // string literal, or one holding a digit, is not.
  const std::regex quoted("\"(VORNA_[A-Z_]+)\"");
  const std::filesystem::path root(VORNA_SOURCE_DIR);
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    // The first component of the relative path: "tests/e2e/a.cpp" gives "tests", and a file
    // directly in the root gives its own name.
    const std::string top = std::filesystem::relative(it->path(), root).begin()->string();
    if (top == "tests" || top == "build" || top.starts_with(".")) {
      // Skipping the entry alone would still walk into the directory, and the names quoted by the
      // tests would then be collected too.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    const std::string ext = it->path().extension().string();
    if (ext != ".cpp" && ext != ".hpp") continue;
    std::ifstream in(it->path());
    std::stringstream text;
    text << in.rdbuf();
    // The regex iterators point into this string, so it needs a name and must outlive the loop;
    // iterating over a temporary would leave them dangling.
    const std::string source = text.str();
    for (std::sregex_iterator m(source.begin(), source.end(), quoted), end; m != end; ++m) {
      names.insert((*m)[1]);
    }
  }
  return names;
}

TEST(CommandLine, VersionNamesTheProduct) {
  TempDir dir;
  Finished run = runBinary({"--version"}, dir.dir());
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(std::regex_match(run.out, std::regex("ZENVA Vorna [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << run.out;
  EXPECT_EQ(run.err, "");
}

TEST(CommandLine, HelpListsEveryEnvironmentVariableTheProgramReads) {
  TempDir dir;
  Finished run = runBinary({"--help"}, dir.dir());
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("--check-config PATH"), std::string::npos) << run.out;
  const std::set<std::string> names = environmentNamesInSources();
  // Guards the loop below, which would pass without checking anything if the scan had found no
  // names.
  ASSERT_TRUE(names.contains("VORNA_STOP_SECONDS"));
  for (const std::string& name : names) {
    // The newline right after the name keeps a longer name from standing in for a shorter one:
    // VORNA_PASS_SECONDS would not satisfy a search for VORNA_PASS.
    EXPECT_NE(run.out.find("  " + name + "\n"), std::string::npos) << name << "\n" << run.out;
  }
  EXPECT_NE(run.out.find("PATH"), std::string::npos);
}

TEST(CommandLine, WrongArgumentsPrintTheUsageAndExit2) {
  TempDir dir;
  // The cases are an unknown option, an option without its value, a valid option followed by one
  // argument too many, and a word that is no option.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"--check-config"}, {"--version", "extra"}, {"serve"}}) {
    Finished run = runBinary(args, dir.dir());
    EXPECT_EQ(run.status, 2) << args.front();
    EXPECT_EQ(run.out, "") << args.front();
    EXPECT_NE(run.err.find("Usage:"), std::string::npos) << args.front();
  }
}

// The state of a directory tree: every path with its type, size, time and content.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> state;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string value = entry.is_directory() ? "dir" : "file";
    value += " " + std::to_string(entry.last_write_time().time_since_epoch().count());
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      value += " " + bytes.str();
    }
    state[std::filesystem::relative(entry.path(), root).string()] = value;
  }
  return state;
}

TEST(CheckConfig, PrintsAppliedAndRefusedEntriesAndChangesNothing) {
  TempDir dir;
  dir.writeFile("shop.com/@/index.html", "shop");
  dir.writeFile("vorna.config",
                R"({".":{"MUB":"2000","MHB":"5","C":"1","ZZ":"1"},)"
                R"("#":{"404":"gone {VORNA_RESPONSE_CODE}"},)"
                R"("shop.com":{"":{"$":{"txt":"text/x-shop","bad ext!":"text/plain"},)"
                R"(".":{"X-Shop":"yes"},"?":{"php":"/no/such/program"},)"
                R"("!":{"C":"1","R":"1","W":"1","E":"not-an-email"}}},)"
                R"("gone.org":{"":{"$":{"txt":"text/plain"}}}})");
  const auto before = snapshot(dir.path());
  // Calls are compared with this starting count, not with zero, so earlier ones do not matter.
  const std::size_t certbotCalls = standInCertbotCalls().size();

  // The working directory is "/", so the site's files can only be found through the path of the
  // configuration file. Refused entries do not make the run fail: the status is still 0.
  Finished run = runBinary({"--check-config", dir.dir() + "vorna.config"}, "/");
  EXPECT_EQ(run.status, 0) << run.err;
  // Each text is searched for on its own, so the order of the output is not checked. MHB shows a
  // refusal by range, 5 being under 600. gone.org has no directory in the tree, and its text stops
  // before the reason, which is left open.
  const std::string expected[] = {
      R"(applied   . MUB = "2000" -> Longitud máxima de URIs guardada)",
      R"(refused   . MHB = "5" -> Inferior a 600 bytes)",
      R"(applied   . C = "1" -> the file would be saved here; a check writes nothing)",
      R"(skipped   . ZZ = "1" -> not a setting: ignored)",
      R"(shop.com $ txt = "text/x-shop" -> MIME creado)",
      R"(refused   shop.com $ bad ext! = "text/plain" -> Extensión incorrecta)",
      R"(applied   shop.com . X-Shop = "yes" -> Cabecera creada)",
      R"(refused   shop.com ? php = "/no/such/program" -> Preprocesador inexistente)",
      R"(refused   shop.com ! E = "not-an-email" -> Valor de e-mail incorrecto)",
      R"(shop.com ! C = "1" -> the certificate would be checked or requested here)",
      R"(applied   shop.com ! R = "1" -> Redirección a raíz activada)",
      R"(refused   shop.com ! W = "1" -> Redirección a raíz activada)",
      R"(skipped   gone.org -> )",
  };
  for (const std::string& line : expected) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  EXPECT_EQ(snapshot(dir.path()), before);
  EXPECT_EQ(standInCertbotCalls().size(), certbotCalls);
}

TEST(CheckConfig, AFileThatIsNotJsonExits1WithTheReason) {
  struct Case {
    const char* name;
    std::string content;  // nullopt-like: "" with `missing` means no file at all
    bool missing;
    const char* reason;
  };
  // The first content opens two braces and closes none. The second would be valid JSON, an empty
  // object, without its three leading bytes. The third reason stops before the path, which differs
  // with each temporary directory.
  const Case cases[] = {
      {"broken", R"({".":{"MUB":"2000")", false, "is not valid JSON: [json.exception.parse_error"},
      {"bom", "\xEF\xBB\xBF{}", false, "is not valid JSON: it starts with a byte-order mark"},
      {"missing", "", true, "cannot read "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (!c.missing) dir.writeFile("vorna.config", c.content);
    Finished run = runBinary({"--check-config", dir.dir() + "vorna.config"}, dir.dir());
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_NE(run.out.find(c.reason), std::string::npos) << c.name << "\n" << run.out;
    // The broken file starts with an MUB entry that is accepted in a well-formed file, so this
    // shows that nothing is applied from the part before the error.
    EXPECT_EQ(run.out.find("applied"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace vorna::test
