/*
 * Validates and changes the entries of three maps in `Tables`: denied addresses, response pages
 * and character replacements. The functions take no hold themselves, so the caller must already
 * have one for the `Tables` it passes. Each checks its input first and changes its map last, so a
 * refusal leaves that map as it was. `listWriters` and `listRemovers` hand the functions out by
 * list key, and the answer's message tells a new, changed, unchanged or refused entry apart.
 */
#include "config/list_actions.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "config/whole_numbers.hpp"
#include "net/http/peer_address.hpp"
#include "serving/host_names.hpp"

namespace vorna::config {
namespace {

ActionResult fail(std::string message) { return {false, std::move(message)}; }

// Spaces (0x20 only) removed from both ends.
std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Dotted-decimal IPv4 without leading zeros, or IPv6 text without a zone.
bool isIpAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise. The 16-byte buffer
  // holds an IPv6 address and so also the 4 bytes of an IPv4 one.
  std::string copy(text);
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, copy.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, copy.c_str(), buffer) == 1;
}

// Sets, changes or lifts a denial, depending on the date. With the clock at 1000, "1000" or later
// is stored, while "900" or "0" removes an existing denial and is refused for an address that has
// none.
ActionResult writeDenial(Tables& t, std::string_view address, std::string_view dateText,
                         const UnixClock& now) {
  if (!isIpAddress(address)) return fail("IP incorrecto");
  dateText = trimSpaces(dateText);
  const std::string key(net::ipAddr(address));
  // An IPv6 text with an embedded IPv4 part is cut at its first colon by ipAddr, leaving a key
  // that no connection reports; such input is refused rather than stored uselessly.
  if (key.empty() || !isIpAddress(key)) return fail("IP incorrecto");
  if (key.starts_with("127") || key == "::1" || key == "0:0:0:0:0:0:0:1") {
    return fail("IP localhost");
  }
  auto date = parseWholeNumber<std::int64_t>(dateText);
  if (!date) return fail("Fecha UNIX incorrecta");
  auto it = t.deniedIps.find(key);
  if (*date == 0 || *date < now()) {
    if (it == t.deniedIps.end()) return fail("Fecha UNIX expirada");
    t.deniedIps.erase(it);
    return {true, "IP denegado eliminado"};
  }
  // Compared as texts, so "+<date>" stores the same date again.
  const bool existed = it != t.deniedIps.end();
  // The 0 stands for an absent entry. A zero date has already returned above, so a new address
  // cannot be mistaken for an unchanged one.
  if (std::to_string(existed ? it->second : 0) == dateText) return fail("IP denegado sin cambios");
  t.deniedIps[key] = *date;
  return {true, existed ? "IP denegado modificado" : "IP denegado agregado"};
}

ActionResult writePage(Tables& t, std::string_view codeText, std::string_view pageText) {
  auto code = parseWholeNumber<std::int32_t>(codeText);
  if (!code) return fail("Código HTTP inválido");
  // Code 0 is accepted besides 400 to 599.
  if (*code != 0 && (*code < 400 || *code > 599)) return fail("Código HTTP incorrecto");
  const std::string_view page = trimSpaces(pageText);
  // The length is counted in bytes after trimming, so a page of spaces alone is refused as empty.
  if (page.empty() || page.size() > 2048) return fail("Respuesta muy corta o larga");
  auto it = t.responsePages.find(*code);
  if (it != t.responsePages.end() && it->second == page) return fail("Respuesta sin cambios");
  t.responsePages[*code] = std::string(page);
  return {true, "Respuesta guardada"};
}

// Console texts are checked both as received and turned back, so a fixed text is found in either
// form. From the file the two forms are the same.
ActionResult writeReplacement(Tables& t, std::string_view characters, std::string_view replacement,
                              bool loading) {
  std::string chars = loading ? std::string(characters) : serving::replaceURIChars(t, characters);
  std::string repl = loading ? std::string(replacement) : serving::replaceURIChars(t, replacement);
  auto holds = [](std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
  };
  for (const std::string& f : t.fixedCharReplacements) {
    // A fixed text may be written as the whole key, which changes its replacement, but not as part
    // of a longer one: were "x" fixed, "x" would pass and "ax" would be refused.
    if ((holds(characters, f) && characters != f) || (holds(chars, f) && chars != f)) {
      return fail("Caracter de reemplazo inválido");
    }
    // Stricter than for the key: even a replacement equal to a fixed text is refused.
    if (holds(replacement, f) || holds(repl, f)) return fail("Reemplazo inválido");
  }
  // A single space is a valid key that trimming would erase. Two spaces are trimmed to nothing and
  // refused below.
  if (chars != " ") chars = std::string(trimSpaces(chars));
  if (chars.empty()) return fail("Sin caracter");
  // Counted in bytes: four ASCII characters fit, or one UTF-8 character of four bytes.
  if (chars.size() > 4) return fail("Muchos caracteres");
  if (repl != " ") repl = std::string(trimSpaces(repl));
  if (repl.empty() || repl.size() > 16) return fail("Reemplazo muy corto o largo");
  auto it = t.charReplacements.find(chars);
  if (it != t.charReplacements.end() && it->second == repl) return fail("Reemplazo sin cambios");
  t.charReplacements[chars] = repl;
  return {true, "Reemplazo de caracter(es) guardado"};
}

// The address is looked up as given, without `ipAddr`, so it must be written as the stored key is.
ActionResult removeDenial(Tables& t, std::string_view address) {
  auto it = t.deniedIps.find(address);
  if (it == t.deniedIps.end()) return fail("IP inexistente");
  t.deniedIps.erase(it);
  return {true, "IP denegado eliminado"};
}

ActionResult removePage(Tables& t, std::string_view codeText) {
  auto code = parseWholeNumber<std::int32_t>(codeText);
  if (!code) return fail("Código HTTP inválido");
  auto it = t.responsePages.find(*code);
  if (it == t.responsePages.end()) return fail("Respuesta inexistente");
  // `writePage` may replace the text of a fixed page; only its removal is refused.
  if (t.fixedResponsePages.contains(*code)) return fail("Respuesta inmutable");
  t.responsePages.erase(it);
  return {true, "Respuesta a código HTTP eliminada"};
}

// Removers have no `loading` flag: the characters are always turned back, which gives the form in
// which a console write stores them.
ActionResult removeReplacement(Tables& t, std::string_view characters) {
  const std::string chars = serving::replaceURIChars(t, characters);
  auto it = t.charReplacements.find(chars);
  if (it == t.charReplacements.end()) return fail("Reemplazo inexistente");
  if (t.fixedCharReplacements.contains(chars)) return fail("Reemplazo inmutable");
  t.charReplacements.erase(it);
  return {true, "Reemplazo a caracter(es) eliminado"};
}

}  // namespace

// The clock is copied into the "@" writer and called on each write, so a long-lived table of
// writers still compares with the current time.
ListWriters listWriters(UnixClock now) {
  if (!now) now = unixSeconds;
  ListWriters w;
  w["@"] = [now](Tables& t, std::string_view key, std::string_view value, bool) {
    return writeDenial(t, key, value, now);
  };
  // The console sends a page written with the query's replacements like every other text; a
  // page read from the file is stored as it stands.
  w["#"] = [](Tables& t, std::string_view key, std::string_view value, bool loading) {
    // Turned back before `writePage` trims and measures it, so the 2048-byte limit applies to the
    // text that is stored.
    return writePage(t, key, loading ? std::string(value) : serving::replaceURIChars(t, value));
  };
  // Passed on directly, because it needs `loading` itself to compare both forms.
  w["_"] = writeReplacement;
  return w;
}

const ListRemovers& listRemovers() {
  static const ListRemovers table{{"@", removeDenial}, {"#", removePage}, {"_", removeReplacement}};
  return table;
}

}  // namespace vorna::config
