#include "certs/option_actions.hpp"

#include <unistd.h>

#include <chrono>
#include <optional>

#include "base/log.hpp"
#include "certs/certificate_list.hpp"
#include "core/host_names.hpp"
#include "core/site_registry.hpp"
#include "http/forms.hpp"

namespace vorna::certs {
namespace {

ActionResult fail(std::string message) { return {false, std::move(message)}; }
ActionResult done(std::string message) { return {true, std::move(message)}; }

// The texts of one call; missing ones read as "".
struct Call {
  const std::string& value;
  const std::string& site;
  const std::string& subdomain;
  std::string host;
};

const std::string& textAt(const std::vector<std::string>& texts, std::size_t i) {
  static const std::string empty;
  return i < texts.size() ? texts[i] : empty;
}

Call callOf(const std::vector<std::string>& texts) {
  return {textAt(texts, 0), textAt(texts, 1), textAt(texts, 2),
          hostKey(textAt(texts, 1), textAt(texts, 2))};
}

// The pair and options checks; null with `failure` set when one fails.
HostOptions* checkedOptions(Tables& t, const Call& c, ActionResult& failure) {
  if (!siteRegistered(t, c.site, c.subdomain)) {
    failure = fail(c.subdomain.empty() ? "Sitio inexistente" : "Subdominio inexistente");
    return nullptr;
  }
  auto it = t.hostOptions.find(c.host);
  if (it == t.hostOptions.end()) {
    failure = fail("Configuración indefinida");
    return nullptr;
  }
  return &it->second;
}

bool plainText(std::string_view text, std::size_t least, std::size_t most) {
  return text.size() >= least && text.size() <= most && text.find('#') == std::string_view::npos &&
         text.find("--") == std::string_view::npos && text.find(' ') == std::string_view::npos;
}

// An optional sign and at least one digit.
std::optional<bool> nonZeroInteger(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  bool nonZero = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (c != '0') nonZero = true;
  }
  return nonZero;
}

// E and A: the decoded value must pass `acceptable`.
OptionAction textOption(std::string HostOptions::*member, bool (*acceptable)(std::string_view),
                        std::string badValue, std::string saved) {
  return [=](SharedTables& tables, bool, const std::vector<std::string>& texts) -> ActionResult {
    Call c = callOf(texts);
    std::optional<std::string> decoded = net::formUrlDecode(c.value);
    if (!decoded || !acceptable(*decoded)) return fail(badValue);
    return tables.write([&](Tables& t) {
      ActionResult failure;
      HostOptions* options = checkedOptions(t, c, failure);
      if (!options) return failure;
      options->*member = std::move(*decoded);
      return done(saved);
    });
  };
}

// R and W: switching one on is refused while the other is on.
struct RedirectTexts {
  const char* off;
  const char* on;
  const char* otherOn;
};
OptionAction redirectOption(bool HostOptions::*member, bool HostOptions::*other,
                            RedirectTexts texts) {
  return [=](SharedTables& tables, bool, const std::vector<std::string>& list) -> ActionResult {
    Call c = callOf(list);
    if (c.value != "0" && c.value != "1") return fail("Valor incorrecto");
    return tables.write([&](Tables& t) {
      ActionResult failure;
      HostOptions* options = checkedOptions(t, c, failure);
      if (!options) return failure;
      if (c.value == "0") {
        options->*member = false;
        return done(texts.off);
      }
      if (options->*other) return fail(texts.otherOn);
      options->*member = true;
      return done(texts.on);
    });
  };
}

// What an action needs to know about a host's certificate files, read in one hold.
struct CertificateFiles {
  std::string hostDir;
  std::string chain;
  std::string key;
};

CertificateFiles certificateFiles(const Tables& t, const Call& c) {
  CertificateFiles files{hostDirectory(t, c.site, c.subdomain), {}, {}};
  files.chain = files.hostDir + t.settings.chainFile;
  files.key = files.hostDir + t.settings.keyFile;
  return files;
}

// S: switching off drops the host's certificate; switching on loads the host's certificate
// files (outside the hold) and installs them.
OptionAction httpsOption(CertificateServices& services) {
  return [&services](SharedTables& tables, bool,
                     const std::vector<std::string>& texts) -> ActionResult {
    Call c = callOf(texts);
    std::optional<bool> on = nonZeroInteger(c.value);
    if (!on) return fail("Valor incorrecto");
    struct Check {
      std::optional<ActionResult> answer;  // set when the action ends in the hold
      CertificateFiles files;
    };
    Check check = tables.write([&](Tables& t) -> Check {
      ActionResult failure;
      HostOptions* options = checkedOptions(t, c, failure);
      if (!options) return {failure, {}};
      if (!*on) {
        if (options->httpsCertificate != 0) deleteCertificate(t, services.tls, c.host);
        options->httpsCertificate = 0;
        return {done("Redirección a HTTPS desactivada"), {}};
      }
      if (services.tls.mappedPosition(c.host) != 0) {
        return {fail("Redirección a HTTPS existente"), {}};
      }
      return {std::nullopt, certificateFiles(t, c)};
    });
    if (check.answer) return *check.answer;

    net::CertificateLoad load = net::TlsConfig::loadCertificate(check.files.chain, check.files.key);
    // The host may have changed while the files were read: the checks are made again.
    std::optional<ActionResult> refusal =
        tables.write([&](Tables& t) -> std::optional<ActionResult> {
          ActionResult failure;
          if (!checkedOptions(t, c, failure)) return failure;
          if (services.tls.mappedPosition(c.host) != 0)
            return fail("Redirección a HTTPS existente");
          if (!addCertificate(t, services.tls, c.host, std::move(load.certificate))) {
            return fail("Certificados SSL incorrectos o inexistentes");
          }
          return std::nullopt;
        });
    if (refusal) return *refusal;
    if (services.startHttps) services.startHttps();
    logLine(c.host + " cert enabled.");
    return done("Redirección a HTTPS activada");
  };
}

// C: with fresh files installed, reports them (or removes them on request); otherwise hands
// back a stored outcome, or starts a certificate request. The files are examined, removed and
// the working directory created outside the hold.
OptionAction certificateOption(CertificateServices& services) {
  return [&services](SharedTables& tables, bool loading,
                     const std::vector<std::string>& texts) -> ActionResult {
    Call c = callOf(texts);
    struct Check {
      std::optional<ActionResult> answer;
      CertificateFiles files;
      std::string certificatesDir;
    };
    Check check = tables.write([&](Tables& t) -> Check {
      ActionResult failure;
      HostOptions* options = checkedOptions(t, c, failure);
      if (!options) return {failure, {}, {}};
      if (texts.size() == 5) {
        const std::string& email = texts[3];
        const std::string& adapter = texts[4];
        if (!email.empty()) {
          if (!emailAcceptable(email)) return {fail("E-mail incorrecto"), {}, {}};
          options->certificateEmail = email;
        }
        if (!adapter.empty()) {
          if (!adapterAcceptable(adapter)) return {fail("Adaptador incorrecto"), {}, {}};
          options->certificateAdapter = adapter;
        }
      }
      return {std::nullopt, certificateFiles(t, c), certificatesDirectory(t)};
    });
    if (check.answer) return *check.answer;
    const CertificateFiles& files = check.files;

    // Stores the certificate state of the host, when it still has options.
    auto setState = [&](std::variant<bool, std::string> state) {
      tables.write([&](Tables& t) {
        ActionResult ignored;
        if (HostOptions* options = checkedOptions(t, c, ignored)) {
          options->certificateState = std::move(state);
        }
      });
    };

    if (installedCertificate(files.chain, files.key, std::chrono::system_clock::now()) ==
        InstalledCertificate::fresh) {
      if (!loading && c.value == "0") {
        if (::unlink(files.chain.c_str()) != 0 || ::unlink(files.key.c_str()) != 0) {
          return fail("Error al borrar archivos SSL");
        }
        setState(false);
        return done("Certificado SSL borrado");
      }
      setState(true);
      return done("Certificado SSL activo");
    }

    // A stored outcome of the last request is handed back once, instead of a new request.
    std::optional<std::string> outcome = tables.write([&](Tables& t) -> std::optional<std::string> {
      ActionResult ignored;
      HostOptions* options = checkedOptions(t, c, ignored);
      if (!options) return std::nullopt;
      if (loading && c.value != "0" && c.value != "1") options->certificateState = c.value;
      std::optional<std::string> text;
      if (auto* stored = std::get_if<std::string>(&options->certificateState)) {
        text = std::move(*stored);
      }
      options->certificateState = false;
      return text;
    });
    if (outcome) return fail(std::move(*outcome));

    if (!ensureCertificatesDirectory(check.certificatesDir)) {
      return fail("Error al crear directorio de certificados");
    }
    return tables.write([&](Tables& t) {
      CertificateJobs& jobs = services.jobs;
      if (jobs.jobHost(t) == c.host) return fail("Espere, certificado procesándose");
      jobs.obtainCertificate(t, c.host, check.certificatesDir + changeWildcards(c.site),
                             files.hostDir);
      // With no job running the request waits for its own turn (a failure delay, or the
      // rebuild of the registry), not for another host.
      const std::string running = jobs.jobHost(t);
      if (running == c.host || running.empty()) return fail("Espere, certificado en proceso");
      return fail("Espere, certificado ocupado en " + running);
    });
  };
}

}  // namespace

bool emailAcceptable(std::string_view text) {
  return plainText(text, 5, 40) && text.find('@') != std::string_view::npos &&
         text.find('.') != std::string_view::npos;
}

// The adapter reaches certbot as the single argument "--" + adapter, so it must stay a plug-in
// name: with "=" it would carry its own value ("pre-hook=reboot" becomes --pre-hook=reboot),
// and "/", ":", quotes or control bytes have no place in a name. Only ASCII letters, digits,
// "-" and "_" are taken, starting with a letter or digit.
bool adapterAcceptable(std::string_view text) {
  if (!plainText(text, 5, 15) || text.front() == '-' || text.front() == '_') return false;
  for (char c : text) {
    bool nameChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!nameChar) return false;
  }
  return true;
}

config::HostOptionActions optionActions(CertificateServices& services) {
  return {
      .certificateEmail = textOption(&HostOptions::certificateEmail, emailAcceptable,
                                     "Valor de e-mail incorrecto", "E-mail guardado"),
      .certificateAdapter = textOption(&HostOptions::certificateAdapter, adapterAcceptable,
                                       "Valor de adaptador incorrecto", "Adaptador guardado"),
      .certificate = certificateOption(services),
      .httpsRedirect = httpsOption(services),
      .redirectWwwToBare =
          redirectOption(&HostOptions::redirectWwwToBare, &HostOptions::redirectBareToWww,
                         {"Redirección a raíz desactivada", "Redirección a raíz activada",
                          "Redirección a www activada"}),
      .redirectBareToWww =
          redirectOption(&HostOptions::redirectBareToWww, &HostOptions::redirectWwwToBare,
                         {"Redirección a WWW desactivada", "Redirección a WWW activada",
                          "Redirección a raíz activada"}),
  };
}

}  // namespace vorna::certs
