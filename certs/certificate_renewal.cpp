#include "certs/certificate_renewal.hpp"

#include <algorithm>
#include <vector>

#include "base/log.hpp"
#include "core/host_names.hpp"
#include "core/site_registry.hpp"

namespace vorna::certs {

// What a pass knows of one host with a loaded certificate, read in one hold.
struct CertificateRenewal::Loaded {
  std::string site;
  std::string subdomain;
  std::string host;
  int position = 0;
  net::CertificatePtr certificate;
  std::string workDir;
  std::string hostDir;
  std::string certificatesDir;
};

bool renewalDue(const net::Certificate& certificate, std::chrono::system_clock::time_point now) {
  const auto lifetime = certificate.notAfter() - certificate.notBefore();
  const auto margin = std::min<std::chrono::system_clock::duration>(kRenewBeforeEnd, lifetime / 3);
  return certificate.notAfter() - now < margin;
}

CertificateRenewal::CertificateRenewal(SharedTables& tables, net::TlsConfig& tls,
                                       CertificateJobs& jobs)
    : tables_(tables), tls_(tls), jobs_(jobs) {}

void CertificateRenewal::pass(std::chrono::system_clock::time_point now) {
  tables_.exclusivePass([&] {
    // Without a loaded certificate no host qualifies: the walk through every registered pair
    // below, whose cost grows with the number of sites, is left out.
    if (tls_.size() == 0) {
      refused_.clear();
      return;
    }
    const std::vector<Loaded> hosts = tables_.read([this](const Tables& t) {
      std::vector<Loaded> found;
      const std::string certificatesDir = certificatesDirectory(t);
      for (const auto& [site, subdomains] : t.siteTree) {
        for (const auto& entry : subdomains) {
          std::string host = hostKey(site, entry.first);
          auto options = t.hostOptions.find(host);
          if (options == t.hostOptions.end() || options->second.httpsCertificate <= 0) continue;
          const int position = static_cast<int>(options->second.httpsCertificate);
          net::CertificatePtr certificate = tls_.at(position);
          if (!certificate) continue;
          found.push_back({site, entry.first, std::move(host), position, std::move(certificate),
                           certificatesDir + changeWildcards(site),
                           hostDirectory(t, site, entry.first), certificatesDir});
        }
      }
      return found;
    });

    std::erase_if(refused_, [&hosts](const auto& entry) {
      return std::none_of(hosts.begin(), hosts.end(),
                          [&entry](const Loaded& l) { return l.host == entry.first; });
    });
    for (const Loaded& loaded : hosts) {
      const net::Certificate& current = *loaded.certificate;
      const std::optional<FileVersion> chain = regularFileVersion(current.chainPath());
      const std::optional<FileVersion> key = regularFileVersion(current.keyPath());
      if (!chain || !key) continue;
      net::CertificatePtr inForce = loaded.certificate;
      if (*chain != current.chainVersion() || *key != current.keyVersion()) {
        inForce = reload(loaded, *chain, *key);
      }
      if (renewalDue(*inForce, now)) requestRenewal(loaded);
    }
  });
}

net::CertificatePtr CertificateRenewal::reload(const Loaded& loaded, const FileVersion& chain,
                                               const FileVersion& key) {
  const auto versions = std::pair{chain, key};
  auto refused = refused_.find(loaded.host);
  if (refused != refused_.end() && refused->second == versions) return loaded.certificate;

  net::CertificateLoad load = net::TlsConfig::loadCertificate(loaded.certificate->chainPath(),
                                                              loaded.certificate->keyPath());
  if (!load.certificate) {
    // Also what a reader may meet between the two renames of an install: the next pass finds
    // the chain changed too, and loads the complete pair.
    refused_[loaded.host] = versions;
    logLine(loaded.host + " cert kept: " + load.error);
    return loaded.certificate;
  }
  // The host may have been removed, or its certificate switched off or moved, while the files
  // were read: the new pair goes only where the old one still is.
  const bool replaced = tables_.write([&](const Tables& t) {
    auto options = t.hostOptions.find(loaded.host);
    return options != t.hostOptions.end() && options->second.httpsCertificate == loaded.position &&
           tls_.replace(loaded.position, loaded.certificate.get(), load.certificate);
  });
  if (!replaced) return loaded.certificate;
  refused_.erase(loaded.host);
  logLine(loaded.host + " cert reloaded.");
  return load.certificate;
}

void CertificateRenewal::requestRenewal(const Loaded& loaded) {
  if (!ensureCertificatesDirectory(loaded.certificatesDir)) return;
  const auto asked = tables_.write([&](Tables& t) -> std::optional<CertificateJobs::Asked> {
    if (!siteRegistered(t, loaded.site, loaded.subdomain)) return std::nullopt;
    return jobs_.obtainCertificate(t, loaded.host, loaded.workDir, loaded.hostDir);
  });
  if (asked && *asked != CertificateJobs::Asked::alreadyPending) {
    logLine(loaded.host + " cert renewal requested.");
  }
}

}  // namespace vorna::certs
