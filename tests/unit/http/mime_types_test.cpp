/*
 * Checks how a file name leads to a media type: cutting the extension from a path, looking it up,
 * and reading tables in the mime.types format. Parser details are tested on a temporary file with
 * a separate table, while the lookup is tested on fixed built-in answers and then compared with
 * the system's own file where one exists.
 */
#include "http/mime_types.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace vorna::net {
namespace {

TEST(MimeTypesTest, BuiltInTypesIgnoreCase) {
  struct Case {
    const char* extension;
    const char* type;
  };
  const std::vector<Case> cases = {
      {".html", "text/html; charset=UTF-8"},
      {".HTM", "text/html; charset=UTF-8"},
      {".css", "text/css; charset=UTF-8"},
      {".Js", "text/javascript; charset=UTF-8"},
      {".mjs", "text/javascript; charset=UTF-8"},
      {".json", "application/json"},
      {".xml", "text/xml; charset=UTF-8"},  // the system file says application/xml
      {".txt", "text/plain; charset=UTF-8"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".JPG", "image/jpeg"},
      {".png", "image/png"},
      {".png", "image/png"},  // asked again at once: the thread's kept answer
      {".PNG", "image/png"},
      {".avif", "image/avif"},
      {".webp", "image/webp"},
      {".pdf", "application/pdf"},
      {".no-such-extension", ""},
      {"html", ""},  // the dot is part of the key
      {".", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(mimeTypeByExtension(c.extension), c.type);
  }
}

TEST(MimeTypesTest, ExtensionOfTheLastSegment) {
  struct Case {
    const char* name;
    const char* extension;
  };
  // The last dot of the last path segment counts, so the dot in "/srv/a.d/readme" is ignored and
  // "b.tar.gz" gives ".gz". A name that starts with its only dot is all extension. Case is kept
  // here; the lookup does the folding.
  const std::vector<Case> cases = {
      {"/srv/a/b.tar.gz", ".gz"}, {"index.HTML", ".HTML"},
      {"/srv/a.d/readme", ""},    {"x.", "."},
      {".profile", ".profile"},   {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fileExtension(c.name), c.extension);
  }
}

TEST(MimeTypesTest, ReadsAMimeTypesFile) {
  test::TempDir dir;
  dir.writeFile("mime.types",
                "# media types\n"
                "\n"
                "application/x-first\tdup one\n"
                "application/x-second   dup two  # a comment after the extensions\n"
                "application/no-extensions\n"
                "text/x-note\t\tNOTE\r\n"
                "image/x-kept kept\n"
                "notatype orphan\n"
                "#application/x-hidden hidden\n");
  // The table starts with an entry so that the "kept" line of the file has something it must not
  // overwrite.
  MimeTable table{{".kept", "image/earlier"}};
  ASSERT_TRUE(readMimeTypesFile(dir.dir() + "mime.types", table));
  const MimeTable expected = {
      {".dup", "application/x-first"},  // the first line with an extension wins
      {".one", "application/x-first"},
      {".two", "application/x-second"},
      {".note", "text/x-note; charset=UTF-8"},  // keys lower case; text types get the charset
      {".kept", "image/earlier"},               // entries already present stay
  };
  // Comparing the whole table also proves what was left out: the line whose type has no slash, the
  // commented line, and the words after '#'. None of them makes the read fail.
  EXPECT_EQ(table, expected);

  MimeTable untouched;
  // A file that cannot be opened is reported by the return value, and the table is left as it was.
  EXPECT_FALSE(readMimeTypesFile(dir.dir() + "missing", untouched));
  EXPECT_TRUE(untouched.empty());
}

// Every extension of the system file is known, with the built-in types taking precedence.
TEST(MimeTypesTest, SystemFileCompletesTheBuiltInTable) {
  const std::string path = "/etc/mime.types";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no " << path;
  MimeTable system;
  ASSERT_TRUE(readMimeTypesFile(path, system));
  ASSERT_FALSE(system.empty());
  // These are skipped below because a built-in type may differ from the file, as .xml does. A
  // built-in extension added later with a type unlike the system's must be listed here too, or
  // this test fails on machines that have the file.
  const std::vector<std::string> builtIn = {".avif", ".css", ".gif",  ".htm",  ".html", ".jpeg",
                                            ".jpg",  ".js",  ".json", ".mjs",  ".pdf",  ".png",
                                            ".svg",  ".txt", ".wasm", ".webp", ".xml"};
  for (const auto& [extension, type] : system) {
    if (std::find(builtIn.begin(), builtIn.end(), extension) != builtIn.end()) continue;
    EXPECT_EQ(mimeTypeByExtension(extension), type) << extension;
  }
}

}  // namespace
}  // namespace vorna::net
