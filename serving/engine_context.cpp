#include "serving/engine_context.hpp"

namespace vorna::serving {
namespace {

std::int64_t timeout(const Tables& t, std::string_view key) {
  auto it = t.timeoutTable.find(key);
  return it == t.timeoutTable.end() ? 0 : it->second;
}

}  // namespace

net::ErrorPage chooseErrorPage(const Tables& tables, int code) {
  std::string text = tables.read([code](const Tables& t) {
    auto it = t.responsePages.find(code);
    if (it == t.responsePages.end()) it = t.responsePages.find(0);
    return it == t.responsePages.end() ? std::string() : it->second;
  });
  return net::fillErrorPage(std::move(text), code);
}

net::ErrorPageRenderer errorPages(const Tables& tables) {
  return [&tables](int code) { return chooseErrorPage(tables, code); };
}

net::LiveLimits readLiveLimits(const Tables& tables) {
  return tables.read([](const Tables& t) {
    return net::LiveLimits{timeout(t, "RT"), timeout(t, "RHT"), timeout(t, "WT"),
                           timeout(t, "IT"), t.maxUriBytes,    t.maxHeaderBytes};
  });
}

net::EngineContext engineContext(const Tables& tables, net::ConnStateHook connState) {
  return net::EngineContext{
      [&tables] { return readLiveLimits(tables); }, errorPages(tables),
      tables.read([](const Tables& t) { return std::string(t.setting("T")); }),
      std::move(connState)};
}

}  // namespace vorna::serving
