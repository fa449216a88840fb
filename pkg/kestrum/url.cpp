/*
 * Parses absolute URLs and resolves references against them. Split first cuts the text into
 * scheme, authority, path and query. Each part is then checked: CheckControls scans the whole text
 * for control bytes, SetAuthority divides and checks userinfo, host and port, and CheckEscapes
 * requires every '%' in path and query to lead two hex digits. ResolveReference hands references
 * that carry a scheme or an authority to ParseURL, and otherwise merges paths itself with
 * dot-segment removal. Paths and queries are stored with their escapes as written. Bytes are only
 * escaped on output, by RequestString and EscapePathSegment.
 */
#include "pkg/kestrum/url.h"

#include <cctype>
#include <vector>

#include "util/quote.h"

namespace api {
namespace {

// Indexed by a nibble 0..15, high nibble first: byte 0xC3 (195) gives 195 >> 4 = 12, which is 'C',
// and 195 & 15 = 3, which is '3', so AppendEscaped writes "%C3".
constexpr char kHex[] = "0123456789ABCDEF";

// The unreserved set of RFC 3986. These are the only bytes EscapePathSegment copies raw, and
// together with the sub-delimiters they are the bytes a host may hold.
bool IsUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

void AppendEscaped(unsigned char c, std::string* out) {
  *out += '%';
  *out += kHex[c >> 4];
  *out += kHex[c & 15];
}

// Rejects bytes 0x00..0x1F and DEL anywhere in the text. Space and bytes 0x80 and up pass here and
// are escaped later by RequestString.
util::Status CheckControls(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return util::Error{"invalid control character in URL"};
  }
  return util::Ok();
}

// A reference split into its five parts (RFC 3986 appendix B).
struct Parts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
};

// A scheme is taken only when the first of ':', '/', '?', '#' is a ':' after a letter followed
// only by letters, digits, '+', '-' or '.'. So "g:h" yields scheme "g" and path "h", while "./g:h"
// or "a_b:c" stays a path. Whatever follows '#' is dropped and stored nowhere.
Parts Split(const std::string& s) {
  Parts p;
  size_t i = 0;
  const size_t colon = s.find_first_of(":/?#");
  if (colon != std::string::npos && s[colon] == ':' && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(s[0]))) {
    bool ok = true;
    for (size_t k = 1; k < colon; ++k) {
      const unsigned char c = static_cast<unsigned char>(s[k]);
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') ok = false;
    }
    if (ok) {
      p.scheme = s.substr(0, colon);
      i = colon + 1;
    }
  }
  if (s.compare(i, 2, "//") == 0) {
    const size_t end = s.find_first_of("/?#", i + 2);
    // end - i - 2 is the authority's length. A "//" followed at once by '/', as in "///api", gives
    // an empty authority rather than none.
    p.authority = s.substr(i + 2, end == std::string::npos ? std::string::npos : end - i - 2);
    i = end == std::string::npos ? s.size() : end;
  }
  const size_t path_end = s.find_first_of("?#", i);
  p.path = s.substr(i, path_end == std::string::npos ? std::string::npos : path_end - i);
  i = path_end == std::string::npos ? s.size() : path_end;
  if (i < s.size() && s[i] == '?') {
    const size_t hash = s.find('#', i);
    p.query = s.substr(i + 1, hash == std::string::npos ? std::string::npos : hash - i - 1);
  }
  return p;
}

util::Status CheckEscapes(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // A '%' needs two more bytes, both hex. In "a%4" (size 3), i = 1 and i + 2 = 3 reaches the
    // size, so the error quotes "%4". Nothing is decoded.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return util::Error{"invalid URL escape " + util::Quote(s.substr(i, 3))};
    }
  }
  return util::Ok();
}

// The percent escapes of a reference's path and query.
util::Status CheckEscapes(const Parts& p) {
  // The authority is not checked here: SetAuthority accepts '%' among host bytes without looking
  // at what follows.
  if (util::Status s = CheckEscapes(p.path); !s) return s;
  if (p.query) return CheckEscapes(*p.query);
  return util::Ok();
}

util::Status SetAuthority(const std::string& authority, URL* url) {
  std::string hostport = authority;
  // Userinfo ends at the last '@', so "a@b@h" keeps "a@b". It is stored before any check, but
  // ParseURL discards the URL on error.
  const size_t at = hostport.rfind('@');
  if (at != std::string::npos) {
    url->userinfo = hostport.substr(0, at);
    hostport = hostport.substr(at + 1);
  } else {
    url->userinfo.clear();
  }
  std::string host = hostport;
  std::string port;
  // A bracketed host ends at the first ']', and only ":port" may follow it. Otherwise the port
  // begins after the last ':'.
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string::npos) return util::Error{"missing ']' in host"};
    host = hostport.substr(0, close + 1);
    const std::string rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return util::Error{"invalid port " + util::Quote(rest) + " after host"};
      port = rest.substr(1);
    }
  } else {
    const size_t colon = hostport.rfind(':');
    if (colon != std::string::npos) {
      host = hostport.substr(0, colon);
      port = hostport.substr(colon + 1);
    }
  }
  // An empty port, as in "h:", passes. Any non-digit fails, quoted with its ':' as in ":44x".
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return util::Error{"invalid port " + util::Quote(":" + port) + " after host"};
    }
  }
  if (host.empty()) return util::Error{"missing host"};
  for (char ch : host) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c) || std::string("!$&'()*+,;=%[]:").find(ch) != std::string::npos) continue;
    return util::Error{"invalid character " + util::Quote(std::string(1, ch)) + " in host name"};
  }
  url->host = host;
  url->port = port;
  return util::Ok();
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(const std::string& path) {
  // Splits at '/', drops "." and pops one kept segment per "..". A ".." with nothing to pop is
  // dropped, so "/../g" gives "/g". Trace of "/b/c/./g/.": the segments b, c, ., g, . keep [b, c,
  // g], and the final "." sets trailing_slash, giving "/b/c/g/".
  std::vector<std::string> out;
  size_t i = 0;
  const bool absolute = !path.empty() && path[0] == '/';
  if (absolute) i = 1;
  bool trailing_slash = false;
  // Uses <= so that a path ending in '/' still yields its final empty segment, which rejoining
  // turns back into the trailing '/'.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    const std::string seg = path.substr(i, slash - i);
    const bool last = slash == path.size();
    if (seg == ".") {
      trailing_slash = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    i = slash + 1;
  }
  std::string result = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  // Only a final "." or ".." adds the slash here. "/b/c/../.." keeps nothing, and its result "/"
  // already ends with one.
  if (trailing_slash && (result.empty() || result.back() != '/')) result += '/';
  return result;
}

// '%' is copied raw, so escapes already in path and query pass as written: "a%2Fb" stays, while "a
// b" becomes "a%20b".
std::string EscapeForRequest(const std::string& s) {
  std::string out;
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || std::string("\"<>\\^`{|}").find(ch) != std::string::npos) {
      AppendEscaped(c, &out);
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

// userinfo is never included. A present but empty query still yields a trailing "?".
std::string URL::RequestString() const {
  std::string s = scheme + "://" + host;
  if (!port.empty()) s += ":" + port;
  s += EscapeForRequest(path.empty() ? "/" : path);
  if (query) s += "?" + EscapeForRequest(*query);
  return s;
}

util::Result<URL> ParseURL(const std::string& text) {
  if (util::Status s = CheckControls(text); !s) return util::Error{s.error()};
  const Parts p = Split(text);
  if (!p.scheme) return util::Error{"missing protocol scheme"};
  // "https:/api" has no "//" and so no authority at all.
  if (!p.authority) return util::Error{"missing host"};
  URL url;
  // Only the scheme is lower-cased; the host keeps its case as written.
  for (char c : *p.scheme) url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (util::Status s = SetAuthority(*p.authority, &url); !s) return util::Error{s.error()};
  if (util::Status s = CheckEscapes(p); !s) return util::Error{s.error()};
  url.path = p.path;
  url.query = p.query;
  return url;
}

util::Result<URL> ResolveReference(const URL& base, const std::string& ref) {
  const Parts r = Split(ref);
  // A reference with its own scheme is parsed alone, without dot removal. "g:h" therefore fails
  // for lack of a host.
  if (r.scheme) return ParseURL(ref);
  URL target = base;
  if (r.authority) {
    // A network-path reference like "//g" borrows only the base's scheme. Host, port, userinfo,
    // path and query all come from the ref.
    util::Result<URL> parsed = ParseURL(base.scheme + ":" + ref);
    if (!parsed) return parsed;
    target = parsed.value();
    target.path = RemoveDotSegments(target.path);
    return target;
  }
  // The ref's controls and escapes are checked only on this path; the branches above leave that to
  // ParseURL.
  if (util::Status s = CheckControls(ref); !s) return util::Error{s.error()};
  if (util::Status s = CheckEscapes(r); !s) return util::Error{s.error()};
  // An empty path, as in "", "#s" or "?y", keeps the base path. It also keeps the base query
  // unless the ref brings its own.
  if (r.path.empty()) {
    if (r.query) target.query = r.query;
    return target;
  }
  if (r.path[0] == '/') {
    target.path = RemoveDotSegments(r.path);
  } else {
    std::string merged;
    // Keeps the base path up to and including its last '/': base "/b/c/d;p" with ref "g" gives
    // "/b/c/g". An empty base path acts as "/".
    if (base.path.empty()) {
      merged = "/" + r.path;
    } else {
      const size_t slash = base.path.rfind('/');
      merged = (slash == std::string::npos ? "" : base.path.substr(0, slash + 1)) + r.path;
    }
    target.path = RemoveDotSegments(merged);
  }
  // A ref with a path but no query clears the base's query.
  target.query = r.query;
  return target;
}

// Unlike RequestString, this also escapes '%' and '/': "100%" becomes "100%25", and "a/b" stays
// one segment as "a%2Fb".
std::string EscapePathSegment(const std::string& s) {
  std::string out;
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else {
      AppendEscaped(c, &out);
    }
  }
  return out;
}

}  // namespace api
