// One HTTPS exchange with the management API: the request, the redirects it
// leads to and the body of the final answer, all on fresh connections and
// within one deadline. The process keeps the TLS sessions of its exchanges
// (per client identity, trust anchors as loaded and server), so that a later
// request to the same server resumes one instead of a full handshake; a
// failed exchange drops those it used.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/kestrum/identity.h"
#include "pkg/kestrum/url.h"
#include "util/http.h"
#include "util/result.h"

namespace api {

// The trust anchors the server's certificate is verified against.
struct TrustStore {
  std::string file;  // empty: none
  std::string dir;   // empty: none
};

// SSL_CERT_FILE and SSL_CERT_DIR when set; otherwise the first CA bundle
// that exists among the locations of the supported families, and
// /etc/ssl/certs when it exists.
TrustStore SystemTrustStore();

// One limit for a whole exchange: connecting, TLS, every redirect and the
// reading of the final answer's body.
constexpr std::chrono::milliseconds kExchangeTimeout{15000};

// The most of an answer's body that is read, counted after its decoding
// (gzip): a larger body is a failed read, so that an answer of a few
// kilobytes that unpacks to gigabytes costs no more memory or time than this.
constexpr size_t kBodyLimit = size_t{4} << 20;

// How a request reaches its server. The program always uses the defaults;
// tests shorten the limit and resolve names to loopback addresses.
struct Transport {
  std::chrono::milliseconds timeout = kExchangeTimeout;
  std::vector<std::string> resolve;  // "host:port:address" entries for name resolution
};

struct Request {
  std::string method;
  URL url;
  std::optional<std::string> body;
};

// Sends `request` and follows redirects (at most ten requests in all) until
// an answer that is not followed has its status line and headers in. Its
// body stays open for reading until the same deadline.
util::Result<util::Response> Exchange(Request request, const std::shared_ptr<const HostIdentity>& identity,
                                      const TrustStore& trust, const Transport& transport);

}  // namespace api
