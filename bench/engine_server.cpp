// A bare engine server for measuring the HTTP/1.x engine alone: every request is answered with
// a fixed 1 KiB body. Usage: engine_server PORT
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/setting_defaults.hpp"
#include "net/servers.hpp"

namespace {

const std::string kBody(1024, 'x');

asio::awaitable<void> answer(vorna::net::ResponseWriter& w, vorna::net::Request&) {
  w.header().set("Content-Type", "text/plain; charset=UTF-8");
  co_await w.write(kBody);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  static vorna::Tables tables;
  tables.settingsTable["T"] = "ZENVA Vorna";
  vorna::applyAllSettingDefaults(tables);
  static vorna::net::Engine engine;
  auto server = vorna::net::createHttpServer(
      tables, engine, [](auto& w, auto& r) { return answer(w, r); },
      [](std::string_view, vorna::net::ConnState) { return true; },
      static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 8080));
  engine.start();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
