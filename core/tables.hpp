#pragma once
// The process-wide tables and their one reader/writer lock, `tablesLock`.
//
// One `Tables` object is created by main and passed by reference to everything that reads or
// changes shared state; tests create their own. Read and write through `read` and `write`,
// which hold the lock only while the given function runs: never co_await, touch a socket or a
// file, wait for a child process or a timer inside them.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorna {

// Text-keyed table that can be looked up with a string_view.
template <class Value>
using TextMap = std::map<std::string, Value, std::less<>>;

// Durations of `timeoutTable`, in nanoseconds; 0 means no limit.
inline constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Built-in values of the live limits (also their values before the first pass).
inline constexpr std::int32_t kDefaultMaxUriBytes = 100;
inline constexpr std::int32_t kDefaultMaxHeaderBytes = 1000;
inline constexpr std::int64_t kDefaultMaxBodyBytes = 3145728;
inline constexpr std::int64_t kDefaultCIL = 10 * kNanosPerSecond;
inline constexpr std::int64_t kDefaultCIS = 1 * kNanosPerSecond;
inline constexpr std::int64_t kDefaultCII = 50;

// Placeholder replaced by the status code in response pages.
inline constexpr std::string_view kResponseCodePlaceholder = "{VORNA_RESPONSE_CODE}";

// One host's rewrite rules: rule key (a request path) to stored target (kind letter + text).
using RewriteTable = TextMap<std::string>;

// The options of one host (section "!"), with their values at registration.
struct HostOptions {
  // HTTPS redirection: 0 off; k > 0 on, the host's certificate being entry k (from 1) of the
  // TLS certificate list.
  std::int64_t S = 0;
  // Certificate state: true once the certificate was found fresh or obtained; a text holds the
  // outcome of the last certificate request until the console collects it.
  std::variant<bool, std::string> C = false;
  bool R = false;  // redirect "www." + site to the bare site
  bool W = false;  // redirect the bare site to "www." + site
  std::string E;   // e-mail given to certificate requests
  std::string A;   // certificate program plug-in used instead of the webroot method
};

struct Tables {
  mutable std::shared_mutex tablesLock;

  // One-letter key to text: T product name, B, H, U, P, A start directory, M, S, F, C, K, N,
  // X, J, D, Z.
  TextMap<std::string> settingsTable;

  // "RT", "RHT", "WT", "IT" to nanoseconds; empty until the first configuration pass.
  TextMap<std::int64_t> timeoutTable;

  std::int32_t maxUriBytes = kDefaultMaxUriBytes;        // MUB
  std::int32_t maxHeaderBytes = kDefaultMaxHeaderBytes;  // MHB
  std::int64_t maxBodyBytes = kDefaultMaxBodyBytes;      // MBB
  // CIL (window life, ns), CIS (interval, ns), CII (events per interval).
  std::array<std::int64_t, 3> rateLimits{kDefaultCIL, kDefaultCIS, kDefaultCII};

  // The process-wide counting window: window start (Unix ns) as a signed varint from byte 0,
  // event count as a signed varint from byte 10.
  std::array<std::uint8_t, 20> rateWindow{};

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

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(tablesLock);
    return f(*this);
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(tablesLock);
    return f(*this);
  }

  // settingsTable[key], or "" when absent. Call with the lock held.
  std::string_view setting(std::string_view key) const {
    auto it = settingsTable.find(key);
    return it == settingsTable.end() ? std::string_view{} : std::string_view{it->second};
  }
};

}  // namespace vorna
