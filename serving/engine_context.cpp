/*
 * Supplies the HTTP engine with limits, error pages and the product name from the shared tables.
 * Limits and pages come through callbacks that consult the tables when called, so a table change
 * reaches a running server; the product name is copied once, when the context is built. The
 * callbacks keep a reference to the tables, which must outlive them.
 */
#include "serving/engine_context.hpp"

#include "core/tables_memo.hpp"

namespace vorna::serving {
namespace {}  // namespace

net::ErrorPage chooseErrorPage(const SharedTables& tables, int code) {
  std::string text = tables.read([code](const Tables& t) {
    auto it = t.responsePages.find(code);
    // Code 0 holds the fallback: with pages for 0 and 404 only, a 500 gets the text of 0.
    if (it == t.responsePages.end()) it = t.responsePages.find(0);
    return it == t.responsePages.end() ? std::string() : it->second;
  });
  return net::fillErrorPage(std::move(text), code);
}

net::ErrorPageRenderer errorPages(const SharedTables& tables) {
  return [&tables](int code) { return chooseErrorPage(tables, code); };
}

net::LiveLimits readLiveLimits(const SharedTables& tables) {
  // Asked twice per request: kept per thread until the tables change.
  thread_local TablesSnapshot<net::LiveLimits> limits;
  return limits.get(tables, [](const Tables& t) {
    const Timeouts& time = t.timeouts;
    return net::LiveLimits{timeoutNanos(time.read),
                           timeoutNanos(time.readHeader),
                           timeoutNanos(time.write),
                           timeoutNanos(time.idle),
                           t.maxUriBytes,
                           t.maxHeaderBytes};
  });
}

net::EngineContext engineContext(const SharedTables& tables, net::ConnStateHook connState) {
  return net::EngineContext{
      [&tables] { return readLiveLimits(tables); }, errorPages(tables),
      tables.read([](const Tables& t) { return std::string(t.settings.productName); }),
      std::move(connState)};
}

}  // namespace vorna::serving
