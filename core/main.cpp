// The program's entry: start-up, the two servers, then the main loop for ever.
#include <csignal>

#include "certs/certificate_job.hpp"
#include "certs/certificate_list.hpp"
#include "certs/option_actions.hpp"
#include "console/config_loading.hpp"
#include "console/section_actions.hpp"
#include "core/clock.hpp"
#include "core/main_loop.hpp"
#include "core/settings_pass.hpp"
#include "core/site_registry.hpp"
#include "core/startup.hpp"
#include "net/conn_handler.hpp"
#include "net/engine.hpp"
#include "net/servers.hpp"
#include "net/tls_config.hpp"
#include "serving/cgi_handler.hpp"
#include "serving/content_serving.hpp"
#include "serving/dispatch.hpp"

int main() {
  using namespace vorna;
  // Peers that close early must give write errors, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Everything below lives until the process is killed; nothing is released at exit.
  static Tables tables;
  // The calls into the subsystems built on the registry and the dispatch; each function left
  // empty takes its default (see SiteHooks and DispatchHooks).
  static SiteHooks siteHooks;
  static serving::DispatchHooks dispatchHooks;

  // Content serving, with CGI/1.1 programs as the preprocessors.
  dispatchHooks.serve = serving::contentServer(serving::dynamic);

  initializeTables(tables, processEnv, unixNanos());
  // The one TLS configuration; certificates enter it during the passes.
  static net::TlsConfig tlsConfig(tables);

  // Certificates: the job runner, the option actions of section "!", and the hooks through
  // which the registry and vorna.config reach them.
  static certs::CertificateJobs certificateJobs(tables);
  static certs::CertificateServices certificateServices{tlsConfig, certificateJobs, {}};
  static const certs::OptionActions optionWriters = certs::optionActions(certificateServices);
  // vorna.config is read through the same actions the console uses.
  siteHooks.readSiteConfigFrom =
      console::configLoader({.sections = console::sectionWriters(optionWriters)});
  siteHooks.applyHostOptions = [](Tables& t, const std::string& site, const std::string& subdomain) {
    certs::applyHostOptions(optionWriters, t, site, subdomain);
  };
  siteHooks.deleteCertificate = [](Tables& t, const std::string& host) {
    certs::deleteCertificate(t, tlsConfig, host);
  };
  siteHooks.clearCertificates = [](Tables&) { tlsConfig.clear(); };
  updateSettings(tables, siteHooks, false);

  const auto httpPort = static_cast<std::uint16_t>(envNumber(processEnv, "VORNA_HTTP_PORT", 80, 1, 65535));
  const auto httpsPort = static_cast<std::uint16_t>(envNumber(processEnv, "VORNA_HTTPS_PORT", 443, 1, 65535));
  const auto passSeconds = envNumber(processEnv, "VORNA_PASS_SECONDS", 30, 1, 86400);

  static net::Engine engine;
  static net::Servers servers;
  servers.slots[net::Servers::kHttps] =
      net::createSafeServer(tables, engine, tlsConfig, serving::serverHandlerFn(tables, "s", dispatchHooks),
                            net::connHandler(tables), httpsPort);
  servers.slots[net::Servers::kHttp] =
      net::createHttpServer(tables, engine, serving::serverHandlerFn(tables, "", dispatchHooks),
                            net::connHandler(tables), httpPort);
  // Enabling HTTPS for a host opens port 443 through slot 0 once the servers exist.
  certificateServices.startHttps = certs::httpsStarter(servers, engine);
  engine.start();

  runMainLoop(std::chrono::seconds(passSeconds), [] { mainLoopTick(tables, siteHooks); });
}
