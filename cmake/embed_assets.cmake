# Writes the C++ source that builds the console's asset files into the program.
#
#   cmake -DASSETS_DIR=<console/assets> -DMANIFEST=<list> -DOUTPUT=<file.cpp> -P embed_assets.cmake
#
# MANIFEST holds one "area/name" per line (written at configure time from the asset folders);
# the output defines vorna::console::embeddedFile over one static array per file. The bytes go
# in as numbers rather than string literals, so any file, NUL bytes included, comes out exact;
# each array ends with one extra zero byte that is not counted, which keeps an empty file a valid
# array.

foreach(var ASSETS_DIR MANIFEST OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_assets.cmake: ${var} is not set")
  endif()
endforeach()

file(STRINGS "${MANIFEST}" entries)

string(REPEAT "[0-9a-f]" 32 line_digits)
set(arrays "")
set(table "")
set(index 0)
foreach(entry IN LISTS entries)
  # Area and name become C++ string literals and pieces of URLs: keep them to a plain alphabet.
  if(NOT entry MATCHES "^([a-z]+)/([A-Za-z0-9#._-]+)$")
    message(FATAL_ERROR "embed_assets.cmake: unsuitable asset name '${entry}'")
  endif()
  set(area "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")

  file(READ "${ASSETS_DIR}/${entry}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # 16 bytes a line, each as 0xNN.
  string(REGEX REPLACE "(${line_digits})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")

  string(APPEND arrays "// ${entry}, ${size} bytes\nconst unsigned char kFile${index}[] = {\n${bytes}0x00};\n\n")
  string(APPEND table "    {\"${area}\", \"${name}\", kFile${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}" "// Written by cmake/embed_assets.cmake from console/assets/ at build time; do not edit.
#include <array>
#include <cstddef>

#include \"console/embedded_assets.hpp\"

namespace vorna::console {
namespace {

${arrays}struct EmbeddedFile {
  std::string_view area;
  std::string_view name;
  const unsigned char* bytes;
  std::size_t size;
};

const std::array<EmbeddedFile, ${index}> kFiles = {{
${table}}};

}  // namespace

std::optional<std::string_view> embeddedFile(std::string_view area, std::string_view name) {
  for (const EmbeddedFile& file : kFiles) {
    if (file.area == area && file.name == name) {
      return std::string_view(reinterpret_cast<const char*>(file.bytes), file.size);
    }
  }
  return std::nullopt;
}

}  // namespace vorna::console
")
