// A bare engine server for measuring the HTTP engine alone: every request is answered with a
// fixed 1 KiB body, over HTTP/1.x and, with a certificate, over TLS (HTTP/1.1 and HTTP/2).
// Usage: engine_server HTTP_PORT [HTTPS_PORT CERT_PEM KEY_PEM]
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/setting_defaults.hpp"
#include "core/log.hpp"
#include "net/servers.hpp"

namespace {

const std::string kBody(1024, 'x');

asio::awaitable<void> answer(vorna::net::ResponseWriter& w, vorna::net::Request&) {
  w.header().set("Content-Type", "text/plain; charset=UTF-8");
  co_await w.write(kBody);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorna;
  std::signal(SIGPIPE, SIG_IGN);
  static Tables tables;
  tables.settingsTable["T"] = "ZENVA Vorna";
  applyAllSettingDefaults(tables);
  static net::Engine engine;
  static net::TlsConfig tls(tables);
  net::Handler handler = [](auto& w, auto& r) { return answer(w, r); };
  net::ConnStateHook hook = [](std::string_view, net::ConnState) { return true; };
  auto http = net::createHttpServer(tables, engine, handler, hook,
                                    static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 8080));
  std::unique_ptr<net::ServerRecord> https;
  if (argc > 4) {
    net::CertificateLoad load = net::TlsConfig::loadCertificate(argv[3], argv[4]);
    if (!load.certificate) {
      logLine(load.error);
      return 1;
    }
    tables.write([&](Tables&) { tls.append(load.certificate); });
    https = net::createSafeServer(tables, engine, tls, handler, hook,
                                  static_cast<std::uint16_t>(std::atoi(argv[2])));
  }
  engine.start();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
