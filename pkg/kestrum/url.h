// URLs as the API client handles them: parsing an absolute request URL,
// resolving a redirect's Location against the URL it answered, and the
// percent-encoding of one path segment.
#pragma once

#include <optional>
#include <string>

#include "util/result.h"

namespace api {

// An absolute URL without its fragment.
struct URL {
  std::string scheme;    // lower case
  std::string userinfo;  // never sent; kept apart so that it cannot become credentials
  std::string host;      // as written; IPv6 addresses in brackets
  std::string port;      // digits or empty
  std::string path;      // percent escapes kept as written
  std::optional<std::string> query;

  // scheme://host[:port]path[?query], with bytes that may not appear raw in
  // a request line (blanks, controls, non-ASCII, ...) percent-encoded.
  std::string RequestString() const;
};

// `text` as an absolute URL, or a readable reason why it is not one.
util::Result<URL> ParseURL(const std::string& text);

// The target of reference `ref` (absolute or relative, as in a Location
// header) seen from `base`, by the rules of RFC 3986 section 5.
util::Result<URL> ResolveReference(const URL& base, const std::string& ref);

// `s` as one path segment: every byte outside A-Z a-z 0-9 - . _ ~ becomes
// %XX with upper-case hex digits.
std::string EscapePathSegment(const std::string& s);

}  // namespace api
