#pragma once
// Keeps the loaded certificates current on a running server: a pair renewed on disk replaces
// the loaded one, so new handshakes use it without a restart, and a loaded certificate near its
// end is renewed through the certificate job (one request at a time, failure delays honoured).
#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "base/fs_util.hpp"
#include "certs/certificate_job.hpp"
#include "core/shared_tables.hpp"
#include "net/tls/tls_config.hpp"

namespace vorna::certs {

// A certificate is renewed once it has less than this left, or less than a third of its
// lifetime for certificates shorter than 90 days (a short-lived one would otherwise be due from
// the moment it is issued).
inline constexpr std::chrono::seconds kRenewBeforeEnd{30 * 86'400};

// True when `certificate` should be renewed at `now`.
bool renewalDue(const net::Certificate& certificate, std::chrono::system_clock::time_point now);

class CertificateRenewal {
 public:
  // All three must outlive this object.
  CertificateRenewal(SharedTables& tables, net::TlsConfig& tls, CertificateJobs& jobs);

  // One pass over every host with a loaded certificate (S > 0), under the pass lock, so that no
  // rebuild of the registry runs meanwhile; files are read outside the tables' hold. For each:
  // 1. When both files it was loaded from are there and either has changed since, the pair is
  //    loaded again. A good pair replaces the loaded one and "<host> cert reloaded." is printed;
  //    a bad one (unreadable, or a key that does not match the certificate) is refused, the
  //    loaded pair stays in force, and "<host> cert kept: <why>" is printed once for those files.
  // 2. When the certificate in force is due (`renewalDue`) and its files are there, asks the
  //    certificate job for a new one; "<host> cert renewal requested." is printed when that
  //    places a request (not when one is already on its way). Files that are gone were removed
  //    on purpose (the "C" action): nothing is asked for them.
  // Runs on the main loop's thread only.
  void pass(std::chrono::system_clock::time_point now);

 private:
  struct Loaded;
  net::CertificatePtr reload(const Loaded& loaded, const FileVersion& chain,
                             const FileVersion& key);
  void requestRenewal(const Loaded& loaded);

  SharedTables& tables_;
  net::TlsConfig& tls_;
  CertificateJobs& jobs_;
  // Host -> the chain and key versions whose pair was refused and reported.
  std::map<std::string, std::pair<FileVersion, FileVersion>> refused_;
};

}  // namespace vorna::certs
