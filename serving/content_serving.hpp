#pragma once
// The entry of content serving: what the dispatch hands a registered host on to once no
// host-level redirect applies.
#include <functional>
#include <string>

#include "core/shared_tables.hpp"
#include "net/http/awaitable.hpp"
#include "net/http/http_message.hpp"
#include "serving/cgi/cgi_gateway.hpp"

namespace vorna::serving {

// The arguments of serve(flag, D, siteName, S, firstSite, firstSubdomain, w, r).
struct ServedHost {
  std::string flag;            // "s" over HTTPS, "" over plain HTTP
  std::string domain;          // site part of the served host name, actual labels
  std::string siteName;        // its `siteTree` key, wildcards kept
  std::string subdomain;       // subdomain part of the served host name
  std::string firstSite;       // the Host header's own site part after an alias or a wildcard
  std::string firstSubdomain;  // match, else both empty
};

// Content serving. The served host is the caller's, kept until the awaitable is done.
using ContentServer = std::function<Awaitable<void>(SharedTables&, const ServedHost&,
                                                    net::ResponseWriter&, net::Request&)>;

// `serve`: finds the subdomain inside the site (404 when none covers S), redirects plain HTTP
// to HTTPS when that subdomain's option S is set (301), applies the rewrite rules (a 302 ends
// here), refuses a path with a ".." element (400), maps the path into the host's content
// directory (404 when nothing is there), resolves a directory through the host's index names
// (404 without one; no slash redirect, no listing), sets the host's extra headers, then hands
// the file to `dynamic` when the host has a preprocessor program for its extension that
// exists, else sets the host's MIME type for it and sends it with the file response.
// The steps run in the call; the awaitable returned writes the answer. `tables`, `w`, `r` and
// `dynamic` must outlive that awaitable; when `dynamic` is empty a preprocessed file is
// answered 500.
Awaitable<void> serve(SharedTables& tables, const ServedHost& host, net::ResponseWriter& w,
                      net::Request& r, const Dynamic& dynamic);

// Content serving for `DispatchHooks::serve`, handing preprocessed files to `dynamic`.
ContentServer contentServer(Dynamic dynamic = {});

}  // namespace vorna::serving
