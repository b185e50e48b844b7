#pragma once
// The actions behind a host's six options (e-mail, adapter, certificate, HTTPS redirect and the two
// host redirects). Each is called with (loading, texts): texts = [value, site, subdomain] through
// the "!" section, or [value, site, subdomain, e-mail, adapter] from the console; only the
// certificate action reads the last two.
// Every action takes the tables' lock itself, only around its lookups and changes: loading
// and checking certificate files, removing them and creating directories happen outside.
// Each answers (ok, message).
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/action_result.hpp"
#include "certs/certificate_job.hpp"
#include "config/section_actions.hpp"
#include "core/shared_tables.hpp"
#include "net/tls/tls_config.hpp"

namespace vorna::certs {

using OptionAction = config::OptionWriter;

// What the actions reach beyond the tables. Must outlive the actions.
struct CertificateServices {
  net::TlsConfig& tls;
  CertificateJobs& jobs;
  // Asks the HTTPS server to start listening; must only hand the start over to another
  // thread. Empty while there is no HTTPS server to start.
  std::function<void()> startHttps;
};

// The six actions, keyed "E", "A", "C", "S", "R", "W".
config::HostOptionActions optionActions(CertificateServices& services);

// The e-mail and adapter rules shared by the E, A and C actions.
bool emailAcceptable(std::string_view text);
bool adapterAcceptable(std::string_view text);

}  // namespace vorna::certs
