#pragma once
// The process-wide tables. They live inside one `SharedTables` (core/shared_tables.hpp), which
// hands them out only while its lock is held: a function taking `Tables&` runs inside a hold.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorna {

// Text-keyed table that can be looked up with a string_view.
template <class Value>
using TextMap = std::map<std::string, Value, std::less<>>;

// Durations are kept in nanoseconds.
inline constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Built-in values of the live limits (also their values before the first pass).
inline constexpr std::int32_t kDefaultMaxUriBytes = 100;
inline constexpr std::int32_t kDefaultMaxHeaderBytes = 1000;
inline constexpr std::int64_t kDefaultMaxBodyBytes = 3145728;
inline constexpr std::int64_t kDefaultCIL = 10 * kNanosPerSecond;
inline constexpr std::int64_t kDefaultCIS = 1 * kNanosPerSecond;
inline constexpr std::int64_t kDefaultCII = 50;
inline constexpr std::int64_t kDefaultReadTimeout = 5 * kNanosPerSecond;
inline constexpr std::int64_t kDefaultReadHeaderTimeout = 1 * kNanosPerSecond;
inline constexpr std::int64_t kDefaultWriteTimeout = 10 * kNanosPerSecond;
inline constexpr std::int64_t kDefaultIdleTimeout = 2 * kNanosPerSecond;

// Placeholder replaced by the status code in response pages.
inline constexpr std::string_view kResponseCodePlaceholder = "{VORNA_RESPONSE_CODE}";

// One host's rewrite rules: rule key (a request path) to stored target (kind letter + text).
using RewriteTable = TextMap<std::string>;

// The options of one host, with their values at registration. Keys in vorna.config and the
// console: S httpsCertificate, C certificateState, R redirectWwwToBare, W redirectBareToWww,
// E certificateEmail, A certificateAdapter.
struct HostOptions {
  // HTTPS redirection: 0 off; k > 0 on, the host's certificate being entry k (from 1) of the
  // TLS certificate list.
  std::int64_t httpsCertificate = 0;
  // True once the certificate was found fresh or obtained; a text holds the outcome of the last
  // certificate request until the console collects it.
  std::variant<bool, std::string> certificateState = false;
  bool redirectWwwToBare = false;  // "www." + site answers 301 to the bare site
  bool redirectBareToWww = false;  // the bare site answers 301 to "www." + site
  std::string certificateEmail;    // e-mail given to certificate requests
  std::string certificateAdapter;  // certificate program plug-in used instead of the webroot method
};

// The fixed names and texts of the process, with the console credentials and the start
// directory, which the console and vorna.config may change.
struct Settings {
  std::string productName;       // banner, Server header, default response page
  std::string consoleArea;       // "admin": console paths begin with "/" + consoleArea + ":"
  std::string consoleInnerArea;  // "inside": the signed-in area
  std::string userName;          // console user
  std::string password;          // console password
  std::string
      startDir;  // holds the sites, vorna.config and the denial log; ends in "/" unless empty
  std::string sessionTokenName;    // "ok": query parameter and header carrying a session key
  std::string certificatesFolder;  // "certificates": certificate requests work in startDir + this
  std::string contentFolder;       // "@": every host's public files
  std::string chainFile;           // "fullchain.pem": a host's certificate chain
  std::string keyFile;             // "privkey.pem": a host's private key
  std::string configFile;          // "vorna.config"
  std::string denialsFile;         // "vorna.denials": the denial log
  std::string consoleDefaultDocument;  // "#.html": served when a console path names no file
  std::string typeHeader;              // "Content-Type": the header the system sets types with
  std::string missingDataMessage;      // "Faltan datos": answer to a request lacking parameters
};

// The four timeouts the engine reads live, in nanoseconds. Unset until the first
// configuration pass; unset or 0 means no limit.
struct Timeouts {
  std::optional<std::int64_t> read;        // RT: a whole request
  std::optional<std::int64_t> readHeader;  // RHT: a request head
  std::optional<std::int64_t> write;       // WT: a response
  std::optional<std::int64_t> idle;        // IT: a kept-alive connection between requests

  bool operator==(const Timeouts&) const = default;
};

// A timeout in nanoseconds; unset counts as 0 (no limit).
inline std::int64_t timeoutNanos(const std::optional<std::int64_t>& timeout) {
  return timeout.value_or(0);
}

// The per-address rate control's allowance.
struct RateLimits {
  std::int64_t windowLife = kDefaultCIL;         // CIL, ns: the count restarts after this
  std::int64_t interval = kDefaultCIS;           // CIS, ns
  std::int64_t eventsPerInterval = kDefaultCII;  // CII

  bool operator==(const RateLimits&) const = default;
};

// What happened to a site's pairs since the periodic pass last accounted for the site.
struct RegistryChange {
  bool added = false;    // a pair was registered: the pass checks the site's directories
  bool removed = false;  // a pair was removed: the pass looks for the site's directories again

  bool operator==(const RegistryChange&) const = default;
};

// A counting window of the rate control: window start (Unix ns) as a signed varint from byte 0,
// event count as a signed varint from byte 10.
using RateWindow = std::array<std::uint8_t, 20>;

// One counting window per client address, so one flooder never gets another client denied;
// bounded (see guard/rate_control.hpp), expired windows dropped when it is full. Counted at
// every connection event, it lives beside the tables under a lock of its own
// (`SharedTables::addressWindows`).
using AddressWindows = TextMap<RateWindow>;

struct Tables {
  Settings settings;
  Timeouts timeouts;

  std::int32_t maxUriBytes = kDefaultMaxUriBytes;        // MUB
  std::int32_t maxHeaderBytes = kDefaultMaxHeaderBytes;  // MHB
  std::int64_t maxBodyBytes = kDefaultMaxBodyBytes;      // MBB
  RateLimits rateLimits;

  using RateWindow = vorna::RateWindow;
  // The window shared by the addresses that find the per-address table (`AddressWindows`,
  // beside the tables) full; seeded with the start time.
  RateWindow rateWindow{};

  // Status code (0 = default page) to page text.
  std::map<std::int32_t, std::string> responsePages;
  std::set<std::int32_t> fixedResponsePages;

  // Characters the console encodes in queries, and their replacements.
  TextMap<std::string> charReplacements;
  std::set<std::string, std::less<>> fixedCharReplacements;

  // Key 74: the seven raw characters, then their seven JSON escapes.
  std::map<int, std::vector<std::string>> jsonEscapes;

  // Session key to expiry, and denied address to unblock time; both Unix seconds.
  TextMap<std::int64_t> consoleSessions;
  TextMap<std::int64_t> deniedIps;
  // Address to the Unix second of its last denial line (log file and standard output): a flood
  // prints at most one a second per address. Swept with the denials.
  TextMap<std::int64_t> denialLineSecond;

  // Modification time (Unix ns) of the configuration file at the last pass; 1 when it was
  // missing, 0 before the first pass.
  std::int64_t configStamp = 0;

  // The site registry. `siteTree`: site name -> subdomain name ("" for the root) -> the host's
  // rewrite rules; a pair is registered when its entry exists. The per-host tables below are
  // keyed by host key (the site name for a root, else subdomain + "." + site name) and hold an
  // entry for every registered pair.
  TextMap<TextMap<RewriteTable>> siteTree;
  TextMap<HostOptions> hostOptions;
  TextMap<std::set<std::string, std::less<>>> hostIndexes;  // index file names
  TextMap<TextMap<std::string>> hostHeaders;                // response header name -> value
  TextMap<TextMap<std::string>> hostMimes;                  // file extension -> content type
  TextMap<TextMap<std::string>> hostPreprocessors;          // file extension -> program path
  // Alias host name -> host key of the host it stands for (one table for all hosts).
  TextMap<std::string> aliasTable;
  // Sites (`siteTree` keys) whose pairs were registered or removed since the pass last
  // accounted for them. `constructSite`, `deleteSite` and the rebuild of the registry note them
  // here; a pass that watches the site directories (core/site_changes.hpp) examines these
  // sites and those whose directories changed, instead of every site.
  TextMap<RegistryChange> registryChanges;
};

}  // namespace vorna
