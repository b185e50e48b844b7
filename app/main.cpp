// The composition root: creates every object of the program, wires them together, runs the
// first pass, starts the two servers and then the main loop for ever. Nothing else lives here.
#include <csignal>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "certs/certificate_job.hpp"
#include "certs/certificate_list.hpp"
#include "certs/certificate_renewal.hpp"
#include "certs/option_actions.hpp"
#include "config/config_document.hpp"
#include "config/config_loading.hpp"
#include "config/list_actions.hpp"
#include "config/section_actions.hpp"
#include "config/setting_actions.hpp"
#include "console/console_entry.hpp"
#include "core/main_loop.hpp"
#include "core/settings_pass.hpp"
#include "core/site_registry.hpp"
#include "core/startup.hpp"
#include "guard/conn_handler.hpp"
#include "net/http/trusted_proxies.hpp"
#include "net/runtime/engine.hpp"
#include "net/server/servers.hpp"
#include "net/tls/tls_config.hpp"
#include "serving/cgi/cgi_handler.hpp"
#include "serving/content_serving.hpp"
#include "serving/dispatch.hpp"
#include "serving/engine_context.hpp"

int main() {
  using namespace vorna;
  // Peers that close early must give write errors, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();

  // main never returns, so every object below lives for the whole process.
  SharedTables tables;
  tables.write([](Tables& t) { initializeTables(t, processEnv, unixNanos()); });
  const auto httpPort =
      static_cast<std::uint16_t>(envNumber(processEnv, "VORNA_HTTP_PORT", 80, 1, 65535));
  const auto httpsPort =
      static_cast<std::uint16_t>(envNumber(processEnv, "VORNA_HTTPS_PORT", 443, 1, 65535));
  const auto passSeconds = envNumber(processEnv, "VORNA_PASS_SECONDS", 30, 1, 86400);
  // Behind a load balancer: the sources whose connections open with a PROXY protocol header.
  std::optional<net::TrustedProxies> trustedProxies;
  if (auto list = processEnv("VORNA_PROXY_FROM"); list && !list->empty()) {
    std::string error;
    trustedProxies = net::TrustedProxies::parse(*list, error);
    if (!trustedProxies) {
      logLine("VORNA_PROXY_FROM: " + error);
      return 1;
    }
    logLine("Proxy env var set.");
  }
  // A save that a crash interrupted left its temporary file; no save runs before this point.
  removeConfigLeftovers(tables);

  net::Engine engine;
  net::Servers servers;  // filled after the first pass; the HTTPS slot may start later
  net::TlsConfig tlsConfig;

  // Certificates: the job runner and the option actions of section "!". Enabling HTTPS for a
  // host opens the HTTPS port once the servers exist.
  certs::CertificateJobs certificateJobs(tables);
  certs::CertificateServices certificateServices{tlsConfig, certificateJobs, [&servers, &engine] {
                                                   net::postSafeServerStart(servers, engine);
                                                 }};
  // Renewed files are loaded, and loaded certificates near their end renewed, on every tick.
  certs::CertificateRenewal certificateRenewal(tables, tlsConfig, certificateJobs);
  const config::OptionWriters optionWriters =
      config::optionWriters(certs::optionActions(certificateServices));
  const config::SectionWriters sectionWriters = config::sectionWriters(optionWriters);

  // The site registry reaches vorna.config (read through the same actions the console uses)
  // and the certificates through these.
  const SiteHooks siteHooks{
      .readSiteConfigFrom = config::configLoader({.sections = sectionWriters}),
      .applyHostOptions =
          [&sectionWriters](SharedTables& t, const std::string& site,
                            const std::string& subdomain) {
            config::applyHostOptions(sectionWriters, t, site, subdomain);
          },
      .deleteCertificate =
          [&tlsConfig](Tables& t, const std::string& host) {
            certs::deleteCertificate(t, tlsConfig, host);
          },
      .clearCertificates = [&tlsConfig](Tables&) { tlsConfig.clear(); },
      .holdCertificateRequests = [&certificateJobs] { certificateJobs.holdRequests(); },
      .releaseCertificateRequests = [&certificateJobs] { certificateJobs.releaseRequests(); },
  };
  updateSettings(tables, siteHooks, false);

  // The engine sees the tables only through this context; every connection state goes to the
  // rate control.
  net::EngineContext engineContext = serving::engineContext(tables, guard::connHandler(tables));
  engineContext.trustedProxies = std::move(trustedProxies);
  // The console calls the same actions the configuration file is read through.
  const console::ConsoleServices consoleServices{
      .settingWriters = config::settingWriters(),
      .sectionWriters = sectionWriters,
      .sectionRemovers = config::sectionRemovers(),
      .listWriters = config::listWriters(),
      .listRemovers = config::listRemovers(),
      .optionWriters = optionWriters,
      .siteHooks = siteHooks,
      .now = {},
  };
  // Bounds on how many preprocessor programs run at once.
  serving::ProgramSlots programSlots;
  const serving::DispatchHooks dispatchHooks{
      .console = console::consoleEntry(consoleServices),
      .serve = serving::contentServer(serving::programGateway(programSlots))};
  servers.slots[net::Servers::kHttps] =
      net::createSafeServer(engineContext, engine, tlsConfig,
                            serving::serverHandlerFn(tables, "s", dispatchHooks), httpsPort);
  servers.slots[net::Servers::kHttp] = net::createHttpServer(
      engineContext, engine, serving::serverHandlerFn(tables, "", dispatchHooks), httpPort);
  engine.start();

  runMainLoop(std::chrono::seconds(passSeconds), [&tables, &siteHooks, &certificateRenewal] {
    mainLoopTick(tables, siteHooks);
    certificateRenewal.pass(std::chrono::system_clock::now());
  });
}
