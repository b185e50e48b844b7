#include "console/embedded_assets.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vorna::console {
namespace {

const std::filesystem::path kAssets = std::filesystem::path(VORNA_SOURCE_DIR) / "console/assets";

std::string readSourceFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string builtIn(std::string_view area, std::string_view name) {
  std::optional<std::string_view> bytes = embeddedFile(area, name);
  EXPECT_TRUE(bytes.has_value()) << area << " " << name;
  return bytes ? std::string(*bytes) : std::string();
}

std::uint32_t bigEndian32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

TEST(EmbeddedAssetsTest, ConsoleFilesAreBuiltInExactly) {
  struct Case {
    const char* area;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"admin", "i.png"}, {"admin", "b.ttf"},  {"admin", "r.ttf"},
      {"admin", "m.css"}, {"admin", "#.html"}, {"inside", "#.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.area) + "/" + c.name);
    const std::string expected = readSourceFile(kAssets / c.area / c.name);
    ASSERT_FALSE(expected.empty());
    const std::string actual = builtIn(c.area, c.name);
    // Compared as sizes first so a truncation (at a NUL byte, say) reads plainly.
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_TRUE(actual == expected);
  }
  // The fonts hold NUL bytes: they must survive the trip through the generated source.
  EXPECT_NE(builtIn("admin", "r.ttf").find('\0'), std::string::npos);
}

// Dropping a file into an area folder is all it takes to build it in.
TEST(EmbeddedAssetsTest, EveryFileOfTheAreaFoldersIsBuiltIn) {
  for (const char* area : {"admin", "inside"}) {
    for (const auto& entry : std::filesystem::directory_iterator(kAssets / area)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name.starts_with(".")) continue;
      SCOPED_TRACE(std::string(area) + "/" + name);
      EXPECT_TRUE(builtIn(area, name) == readSourceFile(entry.path()));
    }
  }
}

TEST(EmbeddedAssetsTest, LogoIsA400SquarePalettePng) {
  const std::string png = builtIn("admin", "i.png");
  ASSERT_GE(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // IHDR comes first: length 13, then width, height, bit depth, colour type.
  EXPECT_EQ(bigEndian32(png, 8), 13u);
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(bigEndian32(png, 16), 400u);
  EXPECT_EQ(bigEndian32(png, 20), 400u);
  EXPECT_EQ(static_cast<int>(png[24]), 8);
  EXPECT_EQ(static_cast<int>(png[25]), 3);  // indexed colour
  // An indexed image needs its palette before the image data.
  const std::size_t palette = png.find("PLTE");
  ASSERT_NE(palette, std::string::npos);
  EXPECT_LT(palette, png.find("IDAT"));
}

TEST(EmbeddedAssetsTest, StyleSheetDeclaresBothFontCuts) {
  const std::string css = builtIn("admin", "m.css");
  struct Case {
    const char* url;
    const char* weight;
  };
  for (const Case& c : {Case{"url(\"/admin:r.ttf\")", "font-weight: normal;"},
                        Case{"url(\"/admin:b.ttf\")", "font-weight: bold;"}}) {
    SCOPED_TRACE(c.url);
    // The @font-face rule around the URL names family 'A' and the cut's weight.
    const std::size_t at = css.find(c.url);
    ASSERT_NE(at, std::string::npos);
    const std::size_t open = css.rfind("@font-face", at);
    const std::size_t close = css.find('}', at);
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    const std::string rule = css.substr(open, close - open);
    EXPECT_NE(rule.find("font-family: 'A';"), std::string::npos) << rule;
    EXPECT_NE(rule.find(c.weight), std::string::npos) << rule;
  }
  EXPECT_NE(css.find("font-family: 'A', helvetica, sans-serif;"), std::string::npos);
}

TEST(EmbeddedAssetsTest, PagesUseTheSharedStyleSheetAndIcon) {
  struct Case {
    const char* area;
    const char* name;
    const char* root;  // the root element marks which page it is
  };
  for (const Case& c : {Case{"admin", "#.html", "<html lang=\"es\" data-signin>"},
                        Case{"inside", "#.html", "<html lang=\"es\" data-inside>"},
                        Case{"admin", "ayuda.html", "<html lang=\"es\" data-help>"}}) {
    SCOPED_TRACE(std::string(c.area) + "/" + c.name);
    const std::string page = builtIn(c.area, c.name);
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
    EXPECT_NE(page.find(c.root), std::string::npos);
    EXPECT_NE(page.find("<title>ZENVA Vorna | Administración</title>"), std::string::npos);
    EXPECT_NE(page.find("<link rel=\"stylesheet\" href=\"/admin:m.css\">"), std::string::npos);
    EXPECT_NE(page.find("<link rel=\"icon\" type=\"image/png\" href=\"/admin:i.png\">"),
              std::string::npos);
  }
}

TEST(EmbeddedAssetsTest, OnlyExactAreaAndNameFindAFile) {
  struct Case {
    std::string_view area;
    std::string_view name;
  };
  using namespace std::string_view_literals;
  const std::vector<Case> cases = {
      // Unknown names and areas, and files asked for in the other area.
      {"admin", "x.css"},
      {"admin", ""},
      {"", "m.css"},
      {"other", "#.html"},
      {"inside", "m.css"},
      {"inside", "i.png"},
      // Names match exactly: no case folding, no path resolution, no trimming.
      {"Admin", "m.css"},
      {"admin", "M.CSS"},
      {"admin", "../admin/m.css"},
      {"admin", "admin/m.css"},
      {"admin", "/m.css"},
      {"admin", "./m.css"},
      {"admin", "m.css/"},
      {"admin", "m.css "},
      {"admin", "m.css\0"sv},
      // The fonts' licence is kept in the tree beside them but is not built in.
      {"admin", "OFL.txt"},
      {"admin", "fonts-OFL.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.area) + " | " + std::string(c.name));
    EXPECT_FALSE(embeddedFile(c.area, c.name).has_value());
  }
  // The two areas' pages are distinct files.
  EXPECT_NE(builtIn("admin", "#.html"), builtIn("inside", "#.html"));
}

}  // namespace
}  // namespace vorna::console
