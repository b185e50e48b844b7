/*
 * Checks and applies changes to the global settings, limits and timeouts, and saves the
 * configuration on request. `buildSettingWriters` makes one closure per key; the credential,
 * number and duration closures are wrapped by `guarded`, which checks the arguments and then runs
 * the key's own parsing, bounds and store under one write hold. "M" and "C" make the same two
 * checks themselves under a read hold, because their file work comes outside it. A refusal returns
 * before anything is stored, so a failed call leaves the tables as they were. The key order and
 * the "unchanged" texts at the end repeat the keys and messages used above and must be kept in
 * step with them.
 */
#include "config/setting_actions.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>

#include "base/text.hpp"
#include "config/config_document.hpp"
#include "config/durations.hpp"
#include "config/setting_keys.hpp"
#include "config/whole_numbers.hpp"

namespace vorna::config {
namespace {

constexpr std::int64_t kCentis = 10'000'000;  // CIL and CIS are counted in units of 10 ms
constexpr std::int64_t kMillis = 1'000'000;
constexpr std::int64_t kMinute = 60 * kNanosPerSecond;

ActionResult fail(std::string message) { return {false, std::move(message)}; }
ActionResult done(std::string message) { return {true, std::move(message)}; }

// The frame every action shares: the number of texts, then the confirmation. `body` runs in
// the same hold and gets the value.
template <class Body>
SettingWriter guarded(std::string key, const char* wrongPassword, Body body) {
  // The closure outlives this call inside a static table, so it captures by value. `wrongPassword`
  // is copied only as a pointer and must therefore point to text that lasts as long as the
  // program, such as a literal.
  return [key, wrongPassword, body](SharedTables& tables, const std::vector<std::string>& args) {
    return tables.write([&](Tables& t) -> ActionResult {
      // The count comes first because the next lines index `args[0]` and `args[1]`.
      if (args.size() != 2) return fail(std::string(t.settings.missingDataMessage) + " en " + key);
      if (!sameSecret(args[1], t.settings.password)) return fail(wrongPassword);
      return body(t, args[0]);
    });
  };
}

constexpr const char* kWrongPassword = "Contraseña actual incorrecta";

// A whole-number limit: parse, unchanged, then `bounds` (an empty text when they pass).
template <class Int, class Get, class Bounds, class Set>
SettingWriter wholeSetting(std::string key, Get get, Bounds bounds, Set set, std::string saved) {
  // `get` answers whether the value equals the stored one, and it runs before `bounds`. It must
  // therefore cope with any number the type can hold, and a value already in force is reported as
  // unchanged even if it lies outside the bounds.
  return guarded(key, kWrongPassword, [=](Tables& t, const std::string& text) {
    auto value = parseWholeNumber<Int>(text);
    if (!value) return fail("Valor incorrecto");
    if (get(t, *value)) return fail("Valor sin cambios");
    if (std::string refusal = bounds(t, *value); !refusal.empty()) return fail(refusal);
    set(t, *value);
    return done(saved);
  });
}

// A timeout: parse, unchanged, then (unless 0) `bounds`.
template <class Bounds>
SettingWriter durationSetting(std::string key, Bounds bounds, std::string saved) {
  return guarded(key, kWrongPassword, [=](Tables& t, const std::string& text) {
    auto value = parseDuration(text);
    if (!value) return fail("Valor incorrecto");
    // A reference into the locked tables, so the assignment below changes the stored timeout
    // itself. An unset optional equals no value: the first explicit 0 counts as a change and is
    // stored.
    std::optional<std::int64_t>& timeout = t.timeouts.*timeoutField(key);
    if (timeout == *value) return fail("Valor sin cambios");
    if (*value != 0) {
      if (std::string refusal = bounds(t, *value); !refusal.empty()) return fail(refusal);
    }
    timeout = *value;
    return done(saved);
  });
}

std::int64_t timeout(const Tables& t, const char* key) {
  return timeoutNanos(t.timeouts.*timeoutField(key));
}

// Examining the directory touches the file system, so it runs without the lock; the value in
// force is read before and the new one stored after.
ActionResult setSitesDirectory(SharedTables& tables, const std::vector<std::string>& args) {
  // Both texts are returned as copies, since references into the tables must not be used once the
  // hold ends. An empty `refusal` means the checks passed.
  auto [refusal, current] =
      tables.read([&](const Tables& t) -> std::pair<std::string, std::string> {
        if (args.size() != 2) return {std::string(t.settings.missingDataMessage) + " en M", ""};
        if (!sameSecret(args[1], t.settings.password)) return {kWrongPassword, ""};
        return {"", std::string(t.settings.startDir)};
      });
  if (!refusal.empty()) return fail(refusal);

  std::string dir = args[0];
  // The stored form ends in a slash, so "/srv/www" and "/srv/www/" compare as the same directory.
  // An empty text stays empty rather than turning into "/", the file system root.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  if (dir == current) return fail("Directorio de sitios sin cambios");
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // With the slash added, a path naming a regular file fails with ENOTDIR, which is why it is
    // answered like a missing one. Other errors, such as a denied search permission, are reported
    // as inaccessible.
    if (errno == ENOENT || errno == ENOTDIR) return fail("Directorio de sitios inexistente");
    return fail("Directorio de sitios inaccesible");
  }
  if (!S_ISDIR(st.st_mode)) return fail("Directorio de sitios inexistente");
  tables.write([&](Tables& t) { t.settings.startDir = dir; });
  return done("Directorio de sitios configurado");
}

// Two texts are required as for the other keys, but the first is not read; only the confirmation
// matters.
ActionResult saveConfig(SharedTables& tables, const std::vector<std::string>& args) {
  std::string refusal = tables.read([&](const Tables& t) -> std::string {
    if (args.size() != 2) return std::string(t.settings.missingDataMessage) + " en C";
    if (!sameSecret(args[1], t.settings.password)) return "Contraseña incorrecta";
    return "";
  });
  if (!refusal.empty()) return fail(refusal);
  if (!saveDefaultConfig(tables)) return fail("Error al guardar");
  return done("Configuración guardada");
}

// U and P: stored exactly as received, 1 to 24 bytes.
SettingWriter credential(std::string key, std::string Settings::*field, std::string wrongLength,
                         std::string saved) {
  // The length is counted in bytes, so a letter such as "ñ" takes two of the 24 in UTF-8. There is
  // no "unchanged" answer here: storing the same text again succeeds. For "P" the confirmation is
  // compared with the old password, and the next action already needs the new one.
  return guarded(key, kWrongPassword, [=](Tables& t, const std::string& text) {
    if (text.empty() || text.size() > 24) return fail(wrongLength);
    t.settings.*field = text;
    return done(saved);
  });
}

SettingWriters buildSettingWriters() {
  TextMap<SettingWriter> w;
  w["C"] = saveConfig;
  w["U"] = credential("U", &Settings::userName, "Usuario muy largo o corto", "Usuario cambiado");
  w["P"] =
      credential("P", &Settings::password, "Contraseña muy larga o corta", "Contraseña cambiada");
  w["M"] = setSitesDirectory;

  w["MUB"] = wholeSetting<std::int32_t>(
      "MUB", [](const Tables& t, std::int32_t v) { return v == t.maxUriBytes; },
      [](const Tables&, std::int32_t v) -> std::string {
        if (v < 40) return "Inferior a 40 bytes";
        if (v > 3000) return "Superior a 3000 bytes";
        return "";
      },
      [](Tables& t, std::int32_t v) { t.maxUriBytes = v; }, "Longitud máxima de URIs guardada");
  w["MHB"] = wholeSetting<std::int32_t>(
      "MHB", [](const Tables& t, std::int32_t v) { return v == t.maxHeaderBytes; },
      [](const Tables&, std::int32_t v) -> std::string {
        if (v < 600) return "Inferior a 600 bytes";
        if (v > 10000) return "Superior a 10000 bytes";
        return "";
      },
      [](Tables& t, std::int32_t v) { t.maxHeaderBytes = v; },
      "Longitud máxima de cabeceras guardada");
  w["MBB"] = wholeSetting<std::int64_t>(
      "MBB", [](const Tables& t, std::int64_t v) { return v == t.maxBodyBytes; },
      [](const Tables&, std::int64_t v) -> std::string {
        if (v <= 0) return "Inferior a 1 byte";
        // 100 * 1024 * 1024 bytes; the limit itself is accepted.
        if (v > 104857600) return "Superior a 104857600 bytes (100 Mb)";
        return "";
      },
      [](Tables& t, std::int64_t v) { t.maxBodyBytes = v; },
      "Longitud máxima de contenidos guardada");

  // n in units of 10 ms against the stored nanoseconds; n may be too large to scale.
  auto sameCentis = [](std::int64_t stored, std::int64_t n) {
    // Runs before the bounds, so the product is taken in 128 bits: n = 1,000,000,000,000 would
    // give 10^19, beyond a signed 64-bit integer. The setters can multiply in 64 bits because the
    // bounds have passed by then.
    return static_cast<__int128>(n) * kCentis == stored;
  };
  w["CIL"] = wholeSetting<std::int64_t>(
      "CIL",
      [=](const Tables& t, std::int64_t n) { return sameCentis(t.rateLimits.windowLife, n); },
      [](const Tables&, std::int64_t n) -> std::string {
        if (n < 100) return "Inferior a 100 milisegundos";
        if (n > 80000) return "Superior a 80000 milisegundos";
        return "";
      },
      [](Tables& t, std::int64_t n) { t.rateLimits.windowLife = n * kCentis; },
      "Límite de intervalos progresivos guardado");
  w["CIS"] = wholeSetting<std::int64_t>(
      "CIS", [=](const Tables& t, std::int64_t n) { return sameCentis(t.rateLimits.interval, n); },
      [](const Tables&, std::int64_t n) -> std::string {
        if (n <= 0) return "Inferior a 1 milisegundo";
        if (n > 5000) return "Superior a 5000 milisegundos";
        return "";
      },
      [](Tables& t, std::int64_t n) { t.rateLimits.interval = n * kCentis; },
      "Intervalo mínimo para peticiones guardado");
  w["CII"] = wholeSetting<std::int64_t>(
      "CII", [](const Tables& t, std::int64_t c) { return c == t.rateLimits.eventsPerInterval; },
      [](const Tables& t, std::int64_t c) -> std::string {
        if (c <= 0) return "Inferior a 1";
        // The ceiling is ten events per 10 ms of the interval in force, so "CIS" has to be set
        // first. With an interval of 1 s it is 100 * 10 = 1000.
        const std::int64_t limit = t.rateLimits.interval / kCentis * 10;
        if (c > limit) return "Superior a " + std::to_string(limit);
        // Integer division sets a floor as well: with a limit of 1000, 15 passes (1000 / 15 = 66)
        // and 14 is refused (71).
        if (limit / c > 66) return "Valor incompatible con el panel";
        return "";
      },
      [](Tables& t, std::int64_t c) { t.rateLimits.eventsPerInterval = c; },
      "Peticiones máximas por intervalo guardado");

  w["RT"] = durationSetting(
      "RT",
      [](const Tables&, std::int64_t v) -> std::string {
        if (v < 100 * kMillis) return "Inferior a 100 milisegundos";
        if (v > 15 * kMinute) return "Superior a 15 minutos";
        return "";
      },
      "Valor guardado lectura de peticiones");
  w["RHT"] = durationSetting(
      "RHT",
      [](const Tables& t, std::int64_t v) -> std::string {
        if (v < 50 * kMillis) return "Inferior a 50 milisegundos";
        // Measured against the "RT" in force under the same hold: with "RT" at 10 s, up to 5 s is
        // accepted. The fixed ceiling below is half of the 15 minutes "RT" may reach.
        if (v > timeout(t, "RT") / 2) return "Más que la mitad de lectura de peticiones";
        if (v > 450 * kNanosPerSecond) return "Superior a 7.5 minutos";
        return "";
      },
      "Valor guardado de lectura de cabeceras");
  w["WT"] = durationSetting(
      "WT",
      [](const Tables&, std::int64_t v) -> std::string {
        if (v < 100 * kMillis) return "Inferior a 100 milisegundos";
        if (v > 30 * kMinute) return "Superior a 30 minutos";
        return "";
      },
      "Valor guardado de escritura de respuestas");
  w["IT"] = durationSetting(
      "IT",
      [](const Tables&, std::int64_t v) -> std::string {
        if (v < 100 * kMillis) return "Inferior a 100 milisegundos";
        if (v > 5 * kMinute) return "Superior a 5 minutos";
        return "";
      },
      "Valor guardado de conexiones inactivas");

  SettingWriters table;
  table["."] = std::move(w);
  return table;
}

}  // namespace

const SettingWriters& settingWriters() {
  // Built once, on the first call; C++ makes that initialisation safe between threads, and the
  // returned reference stays valid afterwards.
  static const SettingWriters table = buildSettingWriters();
  return table;
}

const TextMap<std::vector<std::string>>& settingKeys() {
  static const TextMap<std::vector<std::string>> keys{
      {".",
       {"C", "U", "P", "M", "MUB", "MHB", "MBB", "CIL", "CIS", "CII", "RT", "RHT", "WT", "IT"}}};
  return keys;
}

const TextMap<TextMap<std::set<std::string, std::less<>>>>& settingUnchangedMessages() {
  static const auto table = [] {
    TextMap<std::set<std::string, std::less<>>> messages;
    // These texts must match the ones passed to `fail` above character for character, or a
    // comparison with them no longer recognises an unchanged value.
    messages["M"] = {"Directorio de sitios sin cambios"};
    for (const char* key : {"MUB", "MHB", "MBB", "CIL", "CIS", "CII", "RT", "RHT", "WT", "IT"}) {
      messages[key] = {"Valor sin cambios"};
    }
    // These keys have no "unchanged" answer; the empty sets keep them present in the table, so a
    // lookup by key still finds an entry.
    for (const char* key : {"C", "U", "P"}) messages[key] = {};
    TextMap<TextMap<std::set<std::string, std::less<>>>> t;
    t["."] = std::move(messages);
    return t;
  }();
  return table;
}

}  // namespace vorna::config
