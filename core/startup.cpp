/*
 * Fills the process-wide tables with their built-in values before the server starts threads, and
 * provides small start-up helpers for the environment, the descriptor limit and the root warning.
 * Settings get a default first and are then overwritten by what the lookup passed in returns, so
 * `initializeTables` depends on no particular environment source. It takes no lock and must
 * therefore finish before another thread can reach the tables.
 */
#include "core/startup.hpp"

#include <sys/resource.h>

#include <charconv>
#include <cstdlib>

#include "base/fs_util.hpp"
#include "base/log.hpp"
#include "base/varint.hpp"

#ifndef VORNA_DEFAULT_PASSWORD
#error "VORNA_DEFAULT_PASSWORD is set by the build (CMake cache variable)"
#endif

namespace vorna {

// The text is copied because the pointer from `getenv` may stop being valid once the environment
// changes.
std::optional<std::string> processEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void seedRateWindow(std::array<std::uint8_t, 20>& window, std::int64_t nowNanos) {
  window.fill(0);
  // The start time may use bytes 0 to 8 and the count begins at byte 10, so byte 9 keeps the zero
  // from `fill`.
  putSignedVarint(std::span(window).first(9), nowNanos);
  putSignedVarint(std::span(window).subspan(10), 0);
}

void initializeTables(Tables& tables, const EnvLookup& env, std::int64_t nowNanos) {
  // Runs before any other thread exists, so the tables are filled without the lock.
  Tables& t = tables;
  {
    seedRateWindow(t.rateWindow, nowNanos);

    Settings& s = t.settings;
    s.productName = kProductName;
    logLine(s.productName);

    s.consoleArea = "admin";
    s.consoleInnerArea = "inside";
    s.userName = "Vorna";
    if (auto user = env("VORNA_USER")) {
      logLine("Username env var set.");
      s.userName = *user;
    }

    s.password = VORNA_DEFAULT_PASSWORD;
    if (auto password = env("VORNA_PASSWORD")) {
      logLine("Password env var set.");
      s.password = *password;
    }

    s.startDir = currentDir();
    if (auto dir = env("VORNA_DIR")) {
      logLine("Start dir env var set.");
      // Paths are built by appending names directly, so "/srv/www" becomes "/srv/www/". An empty
      // value stays empty instead of turning into the root directory, and still replaces the
      // current directory.
      if (!dir->empty() && dir->back() != '/') dir->push_back('/');
      s.startDir = *dir;
    }

    s.sessionTokenName = "ok";
    s.certificatesFolder = "certificates";
    s.contentFolder = "@";
    s.chainFile = "fullchain.pem";
    s.keyFile = "privkey.pem";
    s.configFile = "vorna.config";
    s.denialsFile = "vorna.denials";
    s.consoleDefaultDocument = "#.html";
    s.typeHeader = "Content-Type";
    s.missingDataMessage = "Faltan datos";

    t.responsePages[0] = s.productName + "\\n" + std::string(kResponseCodePlaceholder);
    t.fixedResponsePages = {0};
    t.charReplacements = {{";", "-.-"}, {"#", "-,-"}, {"&", "-_-"}};
    t.fixedCharReplacements = {";", "#", "&"};
    // Entry i pairs with entry i + 7: the tab at 2 with its escape at 9. Backslash comes first so
    // that replacing in list order does not double the backslashes added by later escapes.
    t.jsonEscapes[74] = {"\\",   "\"",   "\t",  "\r",  "\n",  "\f",  "\b",
                         "\\\\", "\\\"", "\\t", "\\r", "\\n", "\\f", "\\b"};
    // The engine's deadlines hold from the start, before any pass: a start directory that
    // cannot be read at boot must not leave connections without a timeout.
    t.timeouts = Timeouts{kDefaultReadTimeout, kDefaultReadHeaderTimeout, kDefaultWriteTimeout,
                          kDefaultIdleTimeout};
  }
}

}  // namespace vorna

namespace vorna {

std::int64_t envNumber(const EnvLookup& env, const char* name, std::int64_t fallback,
                       std::int64_t min, std::int64_t max) {
  auto text = env(name);
  if (!text || text->empty()) return fallback;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be a number: with a range of 1 to 65535, "8080" is accepted, while "80a",
  // "+80" and "70000" all give `fallback`, which is itself not checked against the range.
  if (ec != std::errc() || end != text->data() + text->size() || value < min || value > max) {
    return fallback;
  }
  return value;
}

std::uint64_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    // Raising the soft limit up to the hard one needs no privilege. If the call fails, `limit`
    // keeps the old values and the old soft limit is returned; 0 means the limit could not be
    // read.
    rlimit raised{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::string rootWarning(unsigned effectiveUserId) {
  if (effectiveUserId != 0) return {};
  return "Warning: running as root, so CGI programs and certbot run as root too; run as a "
         "service user instead (see the README: make install, the vorna systemd unit).";
}

}  // namespace vorna
