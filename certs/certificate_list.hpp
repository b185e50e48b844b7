#pragma once
// The host certificates held by `tlsConfig`: a host has S = k > 0 exactly when its certificate
// is entry k of the list and the name map maps the host to it.
#include <string>

#include "core/shared_tables.hpp"
#include "net/tls/tls_config.hpp"

namespace vorna::certs {

// `deleteCertificate`: takes the host's certificate out of the list, moving the last entry
// into its place (and re-pointing that entry's host). Leaves the host's own S and every file
// alone. Call with tablesLock held for writing.
void deleteCertificate(Tables& tables, net::TlsConfig& tls, const std::string& host);

// Loads hostDir + C and hostDir + K, appends the pair to the list, maps the host to it and
// sets its S. Returns false (changing nothing) when the files cannot be read as a matching
// PEM chain and key, or the host has no options. Call with tablesLock held for writing.
bool addCertificate(Tables& tables, net::TlsConfig& tls, const std::string& host,
                    const std::string& hostDir);

}  // namespace vorna::certs
