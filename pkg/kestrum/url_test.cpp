/*
 * Checks parsing, resolution and escaping through their visible output. Resolved URLs are compared
 * as request strings, so expectations show the dropped fragment and "/" for an empty path.
 * Failures are compared by their exact message.
 */
#include "pkg/kestrum/url.h"

#include <gtest/gtest.h>

namespace {

// A failure comes back as "error: " plus its message, so failing and succeeding references share
// one table of strings.
std::string Resolve(const std::string& base, const std::string& ref) {
  util::Result<api::URL> b = api::ParseURL(base);
  EXPECT_TRUE(b.ok()) << base;
  util::Result<api::URL> r = api::ResolveReference(b.value(), ref);
  return r ? r.value().RequestString() : "error: " + r.error();
}

// RFC 3986 section 5.4, with the request form (no fragment, "/" for an
// empty path).
TEST(ResolveReference, TheExamplesOfRfc3986) {
  const std::string base = "http://a/b/c/d;p?q";
  // "g:h" has a scheme and no "//", so it is parsed alone and fails. "#s" and "" keep the base
  // path and query. "../../../g" shows that surplus ".." segments stop at the root.
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "error: missing host"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"https://other.example:8443/x?y", "https://other.example:8443/x?y"},
  };
  for (const auto& c : cases) EXPECT_EQ(Resolve(base, c.first), c.second) << c.first;
}

TEST(ParseURL, ValidAndInvalid) {
  // An upper-case scheme, userinfo and a fragment together: the scheme is lower-cased, and the
  // other two never reach the request string.
  util::Result<api::URL> ok = api::ParseURL("HTTPS://u:p@api.example:8443/api/window/now?x=1#frag");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().scheme, "https");
  EXPECT_EQ(ok.value().host, "api.example");
  EXPECT_EQ(ok.value().port, "8443");
  EXPECT_EQ(ok.value().path, "/api/window/now");
  EXPECT_EQ(ok.value().RequestString(),
            "https://api.example:8443/api/window/now?x=1");  // no userinfo, no fragment
  // The brackets stay part of the host, and the port is read after ']'.
  EXPECT_EQ(api::ParseURL("https://[::1]:443/x").value().RequestString(), "https://[::1]:443/x");

  const std::pair<const char*, const char*> bad[] = {
      {"api.example/window", "missing protocol scheme"},
      {"https:/api", "missing host"},
      {"https:///api", "missing host"},
      {"https://api.example:44x/", "invalid port \":44x\" after host"},
      {"https://api example/", "invalid character \" \" in host name"},
      {"https://api.example/a%zz", "invalid URL escape \"%zz\""},
      {"https://api.example/a%4", "invalid URL escape \"%4\""},
      {"https://api.example/a\nb", "invalid control character in URL"},
  };
  for (const auto& c : bad) {
    util::Result<api::URL> r = api::ParseURL(c.first);
    ASSERT_FALSE(r.ok()) << c.first;
    EXPECT_EQ(r.error(), c.second) << c.first;
  }
}

TEST(URL, RequestStringEncodesWhatARequestLineCannotHold) {
  // Space, the two bytes of é, '"' and the braces are encoded in path and query alike, with
  // upper-case hex.
  EXPECT_EQ(api::ParseURL("https://h/a b/\xc3\xa9\"{x}?q=a b").value().RequestString(),
            "https://h/a%20b/%C3%A9%22%7Bx%7D?q=a%20b");
  EXPECT_EQ(api::ParseURL("https://h").value().RequestString(), "https://h/");
  // An escape already in the path is not encoded a second time.
  EXPECT_EQ(api::ParseURL("https://h/a%2Fb").value().RequestString(), "https://h/a%2Fb");
}

TEST(EscapePathSegment, EverythingOutsideTheUnreservedSetIsEncoded) {
  // Dots are unreserved, so ".." passes through unchanged, while '%' itself becomes "%25".
  const std::pair<std::string, std::string> cases[] = {
      {"host1.customer1.example", "host1.customer1.example"},
      {"A-Z_a~9", "A-Z_a~9"},
      {"", ""},
      {"a/b", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c"},
      {"100%", "100%25"},
      {"a b", "a%20b"},
      {"..", ".."},
      {"\xc3\xa9", "%C3%A9"},
      {std::string("\0\x7f", 2), "%00%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::EscapePathSegment(c.first), c.second) << c.first;
}

}  // namespace
