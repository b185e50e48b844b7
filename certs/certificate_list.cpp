/*
 * Keeps the certificate list, its name map and the hosts' httpsCertificate positions in step,
 * filling a removal's gap with the last entry.
 */
#include "certs/certificate_list.hpp"

namespace vorna::certs {

void deleteCertificate(Tables& tables, net::TlsConfig& tls, const std::string& host) {
  auto self = tables.hostOptions.find(host);
  if (self == tables.hostOptions.end() || self->second.httpsCertificate == 0) return;
  const std::int64_t k = self->second.httpsCertificate;
  const auto n = static_cast<std::int64_t>(tls.size());
  if (n <= 1) {
    tls.clear();
    return;
  }
  // With k = 2 and n = 5, entry 5 moves to place 2 and its host is re-pointed from 5 to 2.
  if (k != n) {
    tls.moveLastInto(static_cast<int>(k));
    for (auto& [owner, options] : tables.hostOptions) {
      if (owner == host || options.httpsCertificate != n) continue;
      tls.mapHost(owner, static_cast<int>(k));
      options.httpsCertificate = k;
      break;
    }
  }
  // The last place is surplus here: its entry moved to k, or was the host's own.
  tls.dropLast();
  tls.unmapHost(host);
}

bool addCertificate(Tables& tables, net::TlsConfig& tls, const std::string& host,
                    net::CertificatePtr certificate) {
  auto options = tables.hostOptions.find(host);
  // Checked before the append, so a refusal leaves no entry without a host.
  if (options == tables.hostOptions.end() || !certificate) return false;
  const int position = tls.append(std::move(certificate));
  tls.mapHost(host, position);
  options->second.httpsCertificate = position;
  return true;
}

}  // namespace vorna::certs
