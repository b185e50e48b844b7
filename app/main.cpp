// The composition root: creates every object of the program, wires them together, runs the
// first pass, starts the two servers and the main loop, and stops them all on SIGTERM or
// SIGINT. The command line's other uses answer and exit first. Nothing else lives here.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/reopen_signal.hpp"
#include "base/termination_signals.hpp"
#include "certs/certificate_job.hpp"
#include "certs/certificate_list.hpp"
#include "certs/certificate_renewal.hpp"
#include "certs/option_actions.hpp"
#include "cli/command_line.hpp"
#include "cli/config_check.hpp"
#include "config/config_document.hpp"
#include "config/config_loading.hpp"
#include "config/list_actions.hpp"
#include "config/section_actions.hpp"
#include "config/setting_actions.hpp"
#include "console/console_entry.hpp"
#include "core/main_loop.hpp"
#include "core/server_stop.hpp"
#include "core/settings_pass.hpp"
#include "core/site_changes.hpp"
#include "core/site_registry.hpp"
#include "core/startup.hpp"
#include "guard/conn_handler.hpp"
#include "net/http/trusted_proxies.hpp"
#include "net/runtime/engine.hpp"
#include "net/server/servers.hpp"
#include "net/tls/tls_config.hpp"
#include "serving/access_log.hpp"
#include "serving/cgi/cgi_handler.hpp"
#include "serving/content_serving.hpp"
#include "serving/dispatch.hpp"
#include "serving/engine_context.hpp"

namespace {

using namespace vorna;

// Serves until SIGTERM or SIGINT, then stops (see core/server_stop.hpp); never returns.
[[noreturn]] void serve() {
  // Peers that close early must give write errors, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that every thread inherits the mask and only the stop below
  // takes the signals.
  blockTerminationSignals();
  blockReopenSignal();
  raiseDescriptorLimit();
  if (const std::string warning = rootWarning(::geteuid()); !warning.empty()) {
    logErrorLine(warning);
  }

  // serve never returns, so every object below lives for the whole process.
  SharedTables tables;
  tables.write([](Tables& t) { initializeTables(t, processEnv, unixNanos()); });
  const auto httpPort =
      static_cast<std::uint16_t>(envNumber(processEnv, "VORNA_HTTP_PORT", 80, 1, 65535));
  const auto httpsPort =
      static_cast<std::uint16_t>(envNumber(processEnv, "VORNA_HTTPS_PORT", 443, 1, 65535));
  const auto passSeconds = envNumber(processEnv, "VORNA_PASS_SECONDS", 30, 1, 86400);
  const auto stopSeconds = envNumber(processEnv, "VORNA_STOP_SECONDS", 10, 0, 3600);
  // Behind a load balancer: the sources whose connections open with a PROXY protocol header.
  std::optional<net::TrustedProxies> trustedProxies;
  if (auto list = processEnv("VORNA_PROXY_FROM"); list && !list->empty()) {
    std::string error;
    trustedProxies = net::TrustedProxies::parse(*list, error);
    if (!trustedProxies) {
      logLine("VORNA_PROXY_FROM: " + error);
      std::exit(1);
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
  // The pass's memory of the site directories: the periodic passes examine only what changed.
  SiteChanges siteChanges;
  updateSettings(tables, siteHooks, false, &siteChanges);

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
  // The access log, only when VORNA_ACCESS_LOG names a file: standard output keeps its lines.
  std::optional<serving::AccessLog> accessLog;
  if (const std::optional<std::string> path = processEnv("VORNA_ACCESS_LOG")) {
    accessLog.emplace(*path);
  }
  // SIGHUP (logrotate) opens the file again; without a log it changes nothing.
  onReopenSignal([&accessLog] {
    if (accessLog) accessLog->reopen();
  });
  const auto logged = [&accessLog](net::Handler handler) {
    if (!accessLog || !accessLog->ok()) return handler;
    return serving::withAccessLog(std::move(handler), *accessLog);
  };
  servers.slots[net::Servers::kHttps] = net::createSafeServer(
      engineContext, engine, tlsConfig,
      logged(serving::serverHandlerFn(tables, "s", dispatchHooks)), httpsPort);
  servers.slots[net::Servers::kHttp] = net::createHttpServer(
      engineContext, engine, logged(serving::serverHandlerFn(tables, "", dispatchHooks)), httpPort);
  engine.start();

  std::jthread mainLoop(
      [&tables, &siteHooks, &siteChanges, &certificateRenewal, passSeconds](std::stop_token stop) {
        runMainLoop(
            std::chrono::seconds(passSeconds),
            [&tables, &siteHooks, &siteChanges, &certificateRenewal] {
              mainLoopTick(tables, siteHooks, &siteChanges);
              certificateRenewal.pass(std::chrono::system_clock::now());
            },
            stop);
      });

  const int signal = waitForTerminationSignal();
  const auto killPrograms = [&programSlots, &certificateJobs] {
    programSlots.groups().signalAll(SIGKILL);
    certificateJobs.finishStop(std::chrono::steady_clock::now());
  };
  exitOnNextSignal(killPrograms);
  const StopSteps steps{
      .stopAccepting =
          [&servers, &engine, &certificateJobs, &mainLoop, signal, stopSeconds] {
            net::stopListening(servers, engine);
            engine.drain();
            certificateJobs.stop();
            mainLoop.request_stop();
            logLine(std::string(signalName(signal)) +
                    ": stopping; new connections are refused and the requests in flight have "
                    "up to " +
                    std::to_string(stopSeconds) + " s.");
          },
      .waitForConnections =
          [&engine](StopTime deadline) { return engine.waitForNoConnections(deadline); },
      .endPrograms =
          [&programSlots, &certificateJobs](StopTime deadline) {
            programSlots.groups().close(SIGTERM);
            const bool programsEnded = programSlots.groups().waitUntilEmpty(deadline);
            if (!programsEnded) programSlots.groups().signalAll(SIGKILL);
            certificateJobs.finishStop(deadline);
          },
      .killPrograms = killPrograms,
  };
  if (stopServer(steps, std::chrono::seconds(stopSeconds))) {
    mainLoop.join();
    logLine("Stopped.");
  } else {
    logLine("Stopped; connections still open were cut.");
  }
  // Every object here lives for the whole process and nothing is left to write (log lines and
  // saved files are written through at once), so the process ends without tearing them down;
  // the second signal's thread may then never see one of them gone.
  if (accessLog) accessLog->flush();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const cli::CommandLine commandLine =
      cli::parseCommandLine(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  switch (commandLine.command) {
    case cli::Command::version:
      std::fputs(cli::versionText().c_str(), stdout);
      return 0;
    case cli::Command::help:
      std::fputs(cli::helpText().c_str(), stdout);
      return 0;
    case cli::Command::checkConfig:
      return cli::checkConfig(commandLine.configPath, logLine);
    case cli::Command::wrongUsage:
      std::fputs(("vorna: " + commandLine.problem + "\n" + cli::usageText()).c_str(), stderr);
      return 2;
    case cli::Command::serve:
      break;
  }
  serve();
}
