#pragma once
// The host certificates held by `tlsConfig`: a host has httpsCertificate = k > 0 exactly when
// its certificate is entry k of the list and the name map maps the host to it.
#include <string>

#include "core/shared_tables.hpp"
#include "net/tls/tls_config.hpp"

namespace vorna::certs {

// `deleteCertificate`: takes the host's certificate out of the list, moving the last entry
// into its place (and re-pointing that entry's host). Leaves the host's own httpsCertificate
// and every file alone.
void deleteCertificate(Tables& tables, net::TlsConfig& tls, const std::string& host);

// Appends a certificate loaded beforehand (loading reads files, so it happens outside the
// hold), maps the host to it and sets its httpsCertificate. Returns false, changing nothing,
// when the load failed (null) or the host has no options.
bool addCertificate(Tables& tables, net::TlsConfig& tls, const std::string& host,
                    net::CertificatePtr certificate);

}  // namespace vorna::certs
