// The API client against the simulator (tests/apisim): what arrives on the
// wire, redirects, time limits, server verification and the host
// certificate.
#include "pkg/kestrum/client.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "build_config.h"
#include "pkg/kestrum/exchange.h"
#include "tests/apisim/fixture.h"
#include "tests/support/bundles.h"
#include "tests/support/saved_env.h"
#include "tests/support/temp_dir.h"
#include "util/exec/runner.h"
#include "util/openssl.h"
#include "util/pem.h"
#include "util/quote.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using json = nlohmann::json;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

constexpr char kFailedRequest[] = "Failed to make api request to kestrum";
constexpr char kFailedLoad[] = "Failed to load host cert & key pair";

// 2024-03-04 21:05:06 UTC.
constexpr std::time_t kWhen = 1709586306;

json Routes(json routes) { return json{{"routes", std::move(routes)}}; }

// The request's headers, sorted: their order is libcurl's.
Pairs HeadersOf(const json& request) {
  Pairs out;
  for (const auto& h : request.at("headers")) out.emplace_back(h.at(0), h.at(1));
  std::sort(out.begin(), out.end());
  return out;
}

// Whether each request so far resumed an earlier TLS session, as the simulator saw it.
json Reuse(const apisim::Simulator& sim) {
  json out = json::array();
  for (const json& r : sim.Requests()) out.push_back(r["session_reused"]);
  return out;
}

struct Outcome {
  util::Result<util::Response> result = util::Error{"not run"};
  std::vector<std::string> log;
  std::chrono::milliseconds took{0};
};

template <class F>
Outcome Capture(F f) {
  Outcome o;
  CaptureStderr();
  const Clock::time_point start = Clock::now();
  o.result = f();
  o.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  o.log = apisim::LogMessages(GetCapturedStderr());
  return o;
}

std::string ReadBody(util::Result<util::Response>& r) {
  EXPECT_TRUE(r.ok()) << r.error();
  if (!r) return "";
  util::ParsedResponse p = util::ParseResponse(r.value());
  EXPECT_FALSE(p.error) << p.error->text;
  return p.body;
}

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    apisim::UseTestEnvironment();
    transport_.timeout = std::chrono::milliseconds(5000);
    FreshSessions();
  }

  // The process keeps TLS sessions per client identity and trust anchors,
  // and the simulators live as long as the process: a copy of the test CA of
  // its own as SSL_CERT_FILE starts the next request with a full handshake,
  // whatever an earlier test left.
  void FreshSessions() {
    const std::string bundle = anchors_ / ("server-ca-" + std::to_string(++anchor_copies_) + ".pem");
    testsupport::WriteFile(bundle, testsupport::FileText(apisim::Cert("server-ca.pem")));
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  }

  Outcome Get(const apisim::Simulator& sim, const std::string& path = "/api/window/now") {
    return Capture([&] { return api::fetchURL(sim.URL(path), std::nullopt, "GET", transport_); });
  }
  Outcome Put(const apisim::Simulator& sim, const std::string& path) {
    return Capture(
        [&] { return api::fetchURL(sim.URL(path), std::string(api::kCloseComment), "PUT", transport_); });
  }

  api::Transport transport_;
  const testsupport::TempDir anchors_{"anchors"};
  int anchor_copies_ = 0;
};

TEST_F(Client, StatusRequestCarriesOnlyItsOwnHeadersAndNoBody) {
  apisim::Simulator sim(Routes({{"GET /api/window/now", {{"body", "{\"data\": \"yes\"}"}}}}));
  Outcome o = Capture([&] { return api::SendStatusRequest(sim.URL("/api"), transport_); });
  EXPECT_TRUE(o.log.empty());
  EXPECT_EQ(ReadBody(o.result), "{\"data\": \"yes\"}");

  const std::vector<json> requests = sim.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const json& r = requests[0];
  EXPECT_EQ(r["method"], "GET");
  EXPECT_EQ(r["path"], "/api/window/now");
  EXPECT_EQ(r["version"], "HTTP/1.1");
  EXPECT_EQ(HeadersOf(r), (Pairs{{"Accept-Encoding", "gzip"},
                                 {"Content-Type", "application/json"},
                                 {"Host", "127.0.0.1:" + std::to_string(sim.port())}}));
  EXPECT_EQ(r["body_length"], 0);
  EXPECT_EQ(r["client_cert"], true);
  EXPECT_EQ(r["client_cn"], "host1.customer1.example");
  EXPECT_EQ(r["alpn"], "http/1.1");
  EXPECT_TRUE(r["tls_version"] == "TLSv1.3" || r["tls_version"] == "TLSv1.2") << r["tls_version"];
}

TEST_F(Client, CloseRequestCarriesTheCommentAsExactly39Bytes) {
  apisim::Simulator sim(Routes({{"PUT /api/window/close/", {{"status", 202}}}}));
  Outcome o = Capture([&] { return api::SendCloseRequest(sim.URL("/api"), kWhen, transport_); });
  ASSERT_TRUE(o.result.ok()) << o.result.error();
  EXPECT_EQ(o.result.value().status_code, 202);
  EXPECT_TRUE(o.log.empty());

  const std::vector<json> requests = sim.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const json& r = requests[0];
  EXPECT_EQ(r["method"], "PUT");
  EXPECT_EQ(r["path"], "/api/window/close/customer/customer1/certname/host1.customer1.example/date/" +
                           api::yearMonthDay(kWhen));
  EXPECT_EQ(HeadersOf(r), (Pairs{{"Accept-Encoding", "gzip"},
                                 {"Content-Length", "39"},
                                 {"Content-Type", "application/json"},
                                 {"Host", "127.0.0.1:" + std::to_string(sim.port())}}));
  EXPECT_EQ(r["body"], "{\"comments\": \"server has been updated\"}");
  EXPECT_EQ(r["body_length"], 39);
  EXPECT_EQ(std::string(api::kCloseComment).size(), 39u);
}

TEST_F(Client, HttpTwoIsNotOffered) {
  apisim::Options options;
  options.offer_h2 = true;
  apisim::Simulator sim(Routes({{"GET /", json::object()}}), options);
  Outcome o = Get(sim);
  ASSERT_TRUE(o.result.ok()) << o.result.error();
  ASSERT_EQ(sim.Requests().size(), 1u);
  EXPECT_EQ(sim.Requests()[0]["alpn"], "http/1.1");
}

TEST_F(Client, EveryStatusCodeIsAnAnswer) {
  for (int status : {500, 404, 204, 201, 200, 418}) {
    const std::string body = status == 204 ? "" : "body of " + std::to_string(status);
    apisim::Simulator sim(Routes({{"GET /", {{"status", status}, {"body", body}}}}));
    Outcome o = Get(sim);
    ASSERT_TRUE(o.result.ok()) << status << ": " << o.result.error();
    EXPECT_EQ(o.result.value().status_code, status);
    EXPECT_EQ(ReadBody(o.result), body) << status;
    EXPECT_TRUE(o.log.empty()) << status;
  }
}

TEST_F(Client, GzipAnswersArriveDecompressed) {
  const std::string body = "{\"data\": \"yes\", \"padding\": \"" + std::string(5000, 'x') + "\"}";
  apisim::Simulator sim(Routes({{"GET /", {{"body", body}, {"gzip", true}}}}));
  Outcome o = Get(sim);
  EXPECT_EQ(ReadBody(o.result), body);
}

// A body is read up to api::kBodyLimit decoded bytes; one byte more is a
// failed read that names the limit, however the body is framed, and a gzip
// bomb is stopped there, not unpacked.
TEST_F(Client, BodiesAreReadUpToTheLimitAfterDecoding) {
  const std::string limit = std::to_string(api::kBodyLimit);
  const std::string too_large = "answer body larger than " + limit + " bytes, not read";
  struct Case {
    const char* name;
    json answer;
    bool read;
  };
  const Case cases[] = {
      {"at the limit", {{"pad", {{"text", "x"}, {"count", api::kBodyLimit}}}}, true},
      {"at the limit, gzip", {{"gzip", true}, {"zeros", api::kBodyLimit}}, true},
      {"a byte more", {{"body", "y"}, {"pad", {{"text", "x"}, {"count", api::kBodyLimit}}}}, false},
      {"a byte more, chunked",
       {{"body", "y"}, {"chunked", true}, {"pad", {{"text", "x"}, {"count", api::kBodyLimit}}}},
       false},
      {"a byte more, gzip", {{"body", "y"}, {"gzip", true}, {"zeros", api::kBodyLimit}}, false},
      {"256 MiB of zeros in 250 KiB of gzip", {{"gzip", true}, {"zeros", 256 << 20}, {"status", 500}}, false},
  };
  for (const Case& c : cases) {
    apisim::Simulator sim(Routes({{"GET /", c.answer}}));
    Outcome o = Get(sim);
    ASSERT_TRUE(o.result.ok()) << c.name << ": " << o.result.error();
    util::ParsedResponse p = util::ParseResponse(o.result.value());
    EXPECT_EQ(p.status_code, c.answer.value("status", 200)) << c.name;
    if (c.read) {
      EXPECT_FALSE(p.error) << c.name << ": " << p.error->text;
      EXPECT_EQ(p.body.size(), api::kBodyLimit) << c.name;
    } else {
      ASSERT_TRUE(p.error) << c.name;
      EXPECT_EQ(p.error->text, too_large) << c.name;
      EXPECT_EQ(p.body, "") << c.name;
    }
  }
}

TEST_F(Client, ChunkedAndUnframedBodiesAreReadToTheirEnd) {
  apisim::Simulator sim(Routes({{"GET /chunked", {{"body", "chunked body"}, {"chunked", true}}},
                                {"GET /unframed", {{"body", "until close"}, {"content_length", nullptr}}}}));
  Outcome a = Get(sim, "/chunked");
  EXPECT_EQ(ReadBody(a.result), "chunked body");
  Outcome b = Get(sim, "/unframed");
  EXPECT_EQ(ReadBody(b.result), "until close");
}

TEST_F(Client, ProxySettingsAreIgnored) {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "http_proxy"}) {
    setenv(name, "http://127.0.0.1:9", 1);  // nothing listens there
  }
  apisim::Simulator sim(Routes({{"GET /", {{"body", "direct"}}}}));
  Outcome o = Get(sim);
  apisim::UseTestEnvironment();
  EXPECT_EQ(ReadBody(o.result), "direct");
  EXPECT_EQ(sim.Requests().size(), 1u);
}

TEST_F(Client, EveryRequestUsesAFreshConnection) {
  apisim::Simulator sim(
      Routes({{"GET /a", {{"status", 307}, {"redirect", "/b"}}}, {"GET /b", json::object()}}));
  Outcome first = Get(sim, "/a");
  ReadBody(first.result);
  Outcome second = Get(sim, "/b");
  ReadBody(second.result);
  EXPECT_EQ(sim.Requests().size(), 3u);
  EXPECT_EQ(sim.Connections().size(), 3u);
}

// --- Redirects ---

TEST_F(Client, SeeOtherStyleRedirectsRepeatAPutAsAGetWithoutBody) {
  for (int status : {301, 302, 303}) {
    apisim::Simulator sim(Routes({{"PUT /api/window/close/", {{"status", status}, {"redirect", "/moved"}}},
                                  {"GET /moved", {{"status", 202}, {"body", "done"}}}}));
    Outcome o = Put(sim, "/api/window/close/x");
    ASSERT_TRUE(o.result.ok()) << status << ": " << o.result.error();
    EXPECT_EQ(o.result.value().status_code, 202);
    EXPECT_EQ(ReadBody(o.result), "done");

    const std::vector<json> requests = sim.Requests();
    ASSERT_EQ(requests.size(), 2u) << status;
    EXPECT_EQ(requests[1]["method"], "GET");
    EXPECT_EQ(requests[1]["path"], "/moved");
    EXPECT_EQ(requests[1]["body_length"], 0);
    EXPECT_EQ(apisim::Header(requests[1], "Content-Length"), "<absent>");
    EXPECT_EQ(apisim::Header(requests[1], "Content-Type"), "application/json");
  }
}

TEST_F(Client, TemporaryAndPermanentRedirectsRepeatMethodAndBody) {
  for (int status : {307, 308}) {
    apisim::Simulator sim(
        Routes({{"PUT /api/window/close/", {{"status", status}, {"redirect", "/again/close"}}},
                {"PUT /again/", {{"status", 204}}}}));
    Outcome o = Put(sim, "/api/window/close/x");
    ASSERT_TRUE(o.result.ok()) << status << ": " << o.result.error();
    EXPECT_EQ(o.result.value().status_code, 204);

    const std::vector<json> requests = sim.Requests();
    ASSERT_EQ(requests.size(), 2u) << status;
    EXPECT_EQ(requests[1]["method"], "PUT");
    EXPECT_EQ(requests[1]["path"], "/again/close");
    EXPECT_EQ(requests[1]["body"], api::kCloseComment);
    EXPECT_EQ(apisim::Header(requests[1], "Content-Length"), "39");
  }
}

TEST_F(Client, RedirectTargetsResolveAgainstTheCurrentURL) {
  json routes = {{"GET /api/window/now", {{"redirect", "../v2/window/now?x=1"}}},
                 {"GET /api/v2/", {{"status", 200}, {"body", "v2"}}}};
  apisim::Simulator sim(Routes(routes));
  Outcome o = Get(sim);
  EXPECT_EQ(ReadBody(o.result), "v2");
  ASSERT_EQ(sim.Requests().size(), 2u);
  EXPECT_EQ(sim.Requests()[1]["path"], "/api/v2/window/now?x=1");
}

TEST_F(Client, AbsoluteRedirectTargetsAreFollowed) {
  apisim::Simulator target(Routes({{"GET /there", {{"body", "other server"}}}}));
  apisim::Simulator sim(Routes({{"GET /", {{"status", 308}, {"redirect", target.URL("/there")}}}}));
  Outcome o = Get(sim);
  EXPECT_EQ(ReadBody(o.result), "other server");
  ASSERT_EQ(target.Requests().size(), 1u);
  EXPECT_EQ(target.Requests()[0]["client_cn"], "host1.customer1.example");
}

// A chain /hop/1 -> /hop/2 -> ... ending in an answer at /hop/<hops + 1>.
json Chain(int hops) {
  json routes = json::object();
  for (int i = 1; i <= hops; ++i) {
    routes["GET /hop/" + std::to_string(i) + "/"] = {{"status", 302},
                                                     {"redirect", "/hop/" + std::to_string(i + 1) + "/"}};
  }
  routes["GET /hop/" + std::to_string(hops + 1) + "/"] = {{"body", "end"}};
  return Routes(routes);
}

TEST_F(Client, TenRequestsInOneExchangeAreAllowed) {
  apisim::Simulator sim(Chain(9));
  Outcome o = Get(sim, "/hop/1/");
  EXPECT_EQ(ReadBody(o.result), "end");
  EXPECT_EQ(sim.Requests().size(), 10u);
}

TEST_F(Client, AnEleventhRequestIsNotMade) {
  apisim::Simulator sim(Chain(10));
  Outcome o = Get(sim, "/hop/1/");
  ASSERT_FALSE(o.result.ok());
  EXPECT_NE(o.result.error().find("stopped after 10 redirects"), std::string::npos) << o.result.error();
  EXPECT_EQ(o.log, std::vector<std::string>{kFailedRequest});
  EXPECT_EQ(sim.Requests().size(), 10u);
}

TEST_F(Client, RedirectsWithoutLocationOrOfOtherCodesAreAnswers) {
  apisim::Simulator sim(
      Routes({{"GET /noloc", {{"status", 302}, {"body", "no location"}}},
              {"GET /emptyloc", {{"status", 307}, {"headers", {{"Location", ""}}}}},
              {"GET /multiple", {{"status", 300}, {"headers", {{"Location", "/elsewhere"}}}}},
              {"GET /notmodified", {{"status", 304}, {"headers", {{"Location", "/elsewhere"}}}}}}));
  Outcome a = Get(sim, "/noloc");
  ASSERT_TRUE(a.result.ok()) << a.result.error();
  EXPECT_EQ(a.result.value().status_code, 302);
  EXPECT_EQ(ReadBody(a.result), "no location");
  Outcome b = Get(sim, "/multiple");
  ASSERT_TRUE(b.result.ok());
  EXPECT_EQ(b.result.value().status_code, 300);
  Outcome c = Get(sim, "/notmodified");
  ASSERT_TRUE(c.result.ok());
  EXPECT_EQ(c.result.value().status_code, 304);
  Outcome d = Get(sim, "/emptyloc");
  ASSERT_TRUE(d.result.ok());
  EXPECT_EQ(d.result.value().status_code, 307);
  EXPECT_EQ(sim.Requests().size(), 4u);
}

TEST_F(Client, RedirectsLeavingTlsAreRefused) {
  apisim::Simulator sim(Routes({{"GET /", {{"status", 302}, {"redirect", "http://127.0.0.1:9/plain"}}}}));
  Outcome o = Get(sim);
  ASSERT_FALSE(o.result.ok());
  EXPECT_EQ(o.log, std::vector<std::string>{kFailedRequest});
}

// --- The time limit ---

TEST_F(Client, AServerSlowerThanTheLimitFailsTheExchange) {
  transport_.timeout = std::chrono::milliseconds(1000);
  apisim::Simulator sim(Routes({{"GET /", {{"delay_before_headers", 5}}}}));
  Outcome o = Get(sim);
  ASSERT_FALSE(o.result.ok());
  EXPECT_EQ(o.log, std::vector<std::string>{kFailedRequest});
  EXPECT_LT(o.took, std::chrono::milliseconds(4000));
}

TEST_F(Client, TheLimitCoversAllRedirectsTogether) {
  transport_.timeout = std::chrono::milliseconds(1500);
  json routes = json::object();
  for (int i = 1; i <= 4; ++i) {
    routes["GET /slow/" + std::to_string(i) + "/"] = {
        {"status", 307}, {"redirect", "/slow/" + std::to_string(i + 1) + "/"}, {"delay_before_headers", 0.6}};
  }
  routes["GET /slow/5/"] = {{"body", "too late"}};
  apisim::Simulator sim(Routes(routes));
  Outcome o = Get(sim, "/slow/1/");
  ASSERT_FALSE(o.result.ok());
  EXPECT_EQ(o.log, std::vector<std::string>{kFailedRequest});
  EXPECT_LT(sim.Requests().size(), 4u);
}

TEST_F(Client, ABodyThatStallsPastTheLimitFailsItsRead) {
  transport_.timeout = std::chrono::milliseconds(1500);
  apisim::Simulator sim(Routes({{"GET /", {{"body", "{\"data\": \"yes\"}"}, {"delay_mid_body", 5}}}}));
  Outcome o = Get(sim);
  ASSERT_TRUE(o.result.ok()) << o.result.error();  // the headers came in time
  EXPECT_TRUE(o.log.empty());
  const Clock::time_point start = Clock::now();
  const util::ParsedResponse p = util::ParseResponse(o.result.value());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4000));
  EXPECT_EQ(p.status_code, 200);
  ASSERT_TRUE(p.error);
  EXPECT_EQ(p.body, "");
  EXPECT_TRUE(o.result.value().body.closed());
}

TEST_F(Client, ABodyCutShortFailsItsRead) {
  apisim::Simulator sim(Routes({{"GET /", {{"body", "0123456789"}, {"close_mid_body", true}}}}));
  Outcome o = Get(sim);
  ASSERT_TRUE(o.result.ok()) << o.result.error();
  const util::ParsedResponse p = util::ParseResponse(o.result.value());
  ASSERT_TRUE(p.error);
  EXPECT_EQ(p.status_code, 200);
}

TEST_F(Client, ABodyThatIsNeverReadDoesNotHoldUpItsClose) {
  apisim::Simulator sim(
      Routes({{"PUT /", {{"status", 202}, {"body", "long answer"}, {"delay_mid_body", 5}}}}));
  Outcome o = Put(sim, "/api/window/close/x");
  ASSERT_TRUE(o.result.ok()) << o.result.error();
  const Clock::time_point start = Clock::now();
  o.result.value().body.Close();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
}

TEST_F(Client, AClosedConnectionBeforeTheAnswerFailsTheExchange) {
  apisim::Simulator sim(Routes({{"GET /", {{"close_without_answer", true}}}}));
  Outcome o = Get(sim);
  ASSERT_FALSE(o.result.ok());
  EXPECT_EQ(o.log, std::vector<std::string>{kFailedRequest});
}

TEST(ClientLimit, IsFifteenSeconds) { EXPECT_EQ(api::kExchangeTimeout, std::chrono::seconds(15)); }

// --- Server verification ---

TEST_F(Client, ASelfSignedServerIsRefused) {
  apisim::Options options;
  options.cert = "selfsigned.pem";
  options.key = "selfsigned.key";
  apisim::Simulator sim(Routes({{"GET /", json::object()}}), options);
  Outcome o = Get(sim);
  ASSERT_FALSE(o.result.ok());
  EXPECT_EQ(o.log, std::vector<std::string>{kFailedRequest});
  EXPECT_TRUE(sim.Requests().empty());
}

TEST_F(Client, AServerOfAnUntrustedCaIsRefused) {
  setenv("SSL_CERT_FILE", apisim::Cert("other-ca.pem").c_str(), 1);
  apisim::Simulator sim(Routes({{"GET /", json::object()}}));
  Outcome o = Get(sim);
  ASSERT_FALSE(o.result.ok());
  EXPECT_TRUE(sim.Requests().empty());
}

// The bundle is read once for the requests of a process, but a bundle that
// changes on disk between two requests (an upgrade of the CA package) is
// read again, as every request did when each loaded its own.
TEST_F(Client, EachRequestVerifiesAgainstTheBundleAsItIsOnDisk) {
  const testsupport::TempDir tmp("bundle");
  const std::string bundle = tmp / "bundle.pem";
  const auto install = [&](const std::string& from) {
    const std::string next = bundle + ".new";
    std::filesystem::copy_file(apisim::Cert(from), next, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(next, bundle);  // as update-ca-certificates replaces it
  };
  install("server-ca.pem");
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  apisim::Simulator sim(Routes({{"GET /", json::object()}}));
  EXPECT_TRUE(Get(sim).result.ok());
  EXPECT_TRUE(Get(sim).result.ok());
  install("other-ca.pem");
  Outcome refused = Get(sim);
  ASSERT_FALSE(refused.result.ok());
  EXPECT_NE(refused.result.error().find("SSL certificate problem"), std::string::npos)
      << refused.result.error();
  install("server-ca.pem");
  EXPECT_TRUE(Get(sim).result.ok());
  EXPECT_EQ(sim.Requests().size(), 3u);
  // The second request resumed the first one's session; the session was not
  // resumed once the anchors that verified it had changed.
  EXPECT_EQ(Reuse(sim), json({false, true, false}));
}

// --- TLS sessions ---

// The close request resumes the window query's session instead of a second
// full handshake with its client certificate signature; the server still
// knows the host from the session. TLS 1.3 by ticket, and TLS 1.2.
TEST_F(Client, TheCloseRequestResumesTheSessionOfTheWindowQuery) {
  for (const bool tls12 : {false, true}) {
    SCOPED_TRACE(tls12 ? "TLS 1.2" : "TLS 1.3");
    FreshSessions();
    apisim::Options options;
    options.tls12_only = tls12;
    apisim::Simulator sim(Routes({{"GET /api/window/now", {{"body", "{\"data\": \"yes\"}"}}},
                                  {"PUT /api/window/close/", {{"status", 202}}}}),
                          options);
    Outcome status = Capture([&] { return api::SendStatusRequest(sim.URL("/api"), transport_); });
    EXPECT_EQ(ReadBody(status.result), "{\"data\": \"yes\"}");
    Outcome close = Capture([&] { return api::SendCloseRequest(sim.URL("/api"), kWhen, transport_); });
    ASSERT_TRUE(close.result.ok()) << close.result.error();
    EXPECT_EQ(close.result.value().status_code, 202);

    const std::vector<json> requests = sim.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Reuse(sim), json({false, true}));
    for (const json& r : requests) {
      EXPECT_EQ(r["tls_version"], tls12 ? "TLSv1.2" : "TLSv1.3");
      EXPECT_EQ(r["client_cert"], true);
      EXPECT_EQ(r["client_cn"], "host1.customer1.example");
    }
  }
}

// A session is resumed only for the identity, anchors and server name that
// its full handshake was made and verified with.
TEST_F(Client, ASessionIsResumedOnlyWithItsIdentityAnchorsAndServerName) {
  apisim::Simulator sim(Routes({{"GET /", json::object()}}));
  const std::string port = std::to_string(sim.port());
  transport_.resolve = {"localhost:" + port + ":127.0.0.1"};
  const auto get = [&](const std::string& host) {
    return Capture(
        [&] { return api::fetchURL("https://" + host + ":" + port + "/", std::nullopt, "GET", transport_); });
  };
  const auto use_identity = [](const char* cert, const char* key) {
    setenv("PUPPETCERT", apisim::Cert(cert).c_str(), 1);
    setenv("PUPPETPRIVKEY", apisim::Cert(key).c_str(), 1);
  };
  const std::string anchors = std::getenv("SSL_CERT_FILE");
  const std::string copy = anchors + ".same";
  std::filesystem::copy_file(anchors, copy);

  EXPECT_TRUE(get("127.0.0.1").result.ok());
  EXPECT_TRUE(get("127.0.0.1").result.ok());  // resumed
  use_identity("client-ec.pem", "client-ec.key");
  EXPECT_TRUE(get("127.0.0.1").result.ok());  // another host certificate
  use_identity("client.pem", "client.key");
  EXPECT_TRUE(get("127.0.0.1").result.ok());  // the first one's session is still kept
  EXPECT_TRUE(get("localhost").result.ok());  // another name of the same server
  setenv("SSL_CERT_FILE", copy.c_str(), 1);
  EXPECT_TRUE(get("127.0.0.1").result.ok());  // the same anchors from another file
  EXPECT_EQ(Reuse(sim), json({false, true, false, true, false, false}));
}

// A failed exchange leaves nothing that a later one resumes; a refused
// handshake of another identity leaves the kept session alone.
TEST_F(Client, AFailureEndsTheSessionsOfItsIdentityAndNoOthers) {
  apisim::Simulator sim(Routes({{"GET /", json::object()}, {"GET /gone", {{"close_without_answer", true}}}}));
  EXPECT_TRUE(Get(sim, "/").result.ok());
  EXPECT_TRUE(Get(sim, "/").result.ok());       // resumed
  EXPECT_FALSE(Get(sim, "/gone").result.ok());  // resumed, then no answer
  EXPECT_TRUE(Get(sim, "/").result.ok());       // a full handshake again
  EXPECT_EQ(Reuse(sim), json({false, true, true, false}));

  setenv("PUPPETCERT", apisim::Cert("client-other.pem").c_str(), 1);
  setenv("PUPPETPRIVKEY", apisim::Cert("client-other.key").c_str(), 1);
  Outcome refused = Get(sim, "/");
  ASSERT_FALSE(refused.result.ok());
  EXPECT_EQ(refused.log, std::vector<std::string>{kFailedRequest});
  setenv("PUPPETCERT", apisim::Cert("client.pem").c_str(), 1);
  setenv("PUPPETPRIVKEY", apisim::Cert("client.key").c_str(), 1);
  EXPECT_TRUE(Get(sim, "/").result.ok());
  EXPECT_EQ(Reuse(sim), json({false, true, true, false, true}));
  EXPECT_EQ(sim.Requests().back()["client_cn"], "host1.customer1.example");
}

// --- Trust anchors in a bundle of real size ---

using testsupport::Place;

// This machine's system bundle, a test CA put into it and the bundle named
// by SSL_CERT_FILE; skipped where the machine has none.
class RealBundle : public Client {
 protected:
  void SetUp() override {
    Client::SetUp();
    blocks_ = testsupport::CertificateBlocks(testsupport::FileText(testsupport::kMachineBundle));
    if (blocks_.empty()) GTEST_SKIP() << "no system bundle at " << testsupport::kMachineBundle;
  }
  // The machine's bundle with the test CAs `cas` at `place`, as SSL_CERT_FILE.
  void UseBundle(const std::vector<std::string>& cas, Place place = Place::kLast) {
    std::string text;
    for (const std::string& ca : cas) text += testsupport::FileText(apisim::Cert(ca));
    testsupport::WriteFile(bundle_, testsupport::BundleWith(blocks_, text, place));
    setenv("SSL_CERT_FILE", bundle_.c_str(), 1);
  }
  // A hashed directory ("HASH.0", as `openssl rehash` makes it) holding the
  // test CA `ca` (none when empty), as SSL_CERT_DIR.
  void UseDirectory(const std::string& ca) {
    const std::string dir = tmp_ / std::to_string(++dirs_);
    ::mkdir(dir.c_str(), 0700);
    if (!ca.empty()) {
      const std::string pem = testsupport::FileText(apisim::Cert(ca));
      std::string error;
      const util::X509Ptr cert = util::ParseCertificate(util::PemBlocks(pem).at(0).bytes, &error);
      ASSERT_TRUE(cert) << error;
      char name[16];
      std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
      testsupport::WriteFile(dir + "/" + name, pem);
    }
    setenv("SSL_CERT_DIR", dir.c_str(), 1);
  }

  std::vector<std::string> blocks_;
  const testsupport::TempDir tmp_{"realbundle"};
  const std::string bundle_ = tmp_ / "bundle.pem";
  int dirs_ = 0;
};

TEST_F(RealBundle, AServerOfARootAnywhereInTheBundleIsVerified) {
  apisim::Simulator sim(Routes({{"GET /", json::object()}}));
  for (Place place : {Place::kFirst, Place::kMiddle, Place::kLast}) {
    UseBundle({"server-ca.pem"}, place);
    Outcome o = Get(sim);
    EXPECT_TRUE(o.result.ok()) << testsupport::Describe(place) << ": " << o.result.error();
  }
  EXPECT_EQ(sim.Requests().size(), 3u);
}

TEST_F(RealBundle, AServerOfACaOutsideTheBundleIsRefusedWithTheVerifiersReason) {
  UseBundle({"other-ca.pem"});
  apisim::Simulator sim(Routes({{"GET /", json::object()}}));
  Outcome o = Get(sim);
  ASSERT_FALSE(o.result.ok());
  EXPECT_EQ(o.result.error(),
            "GET " + util::Quote(sim.URL("/api/window/now")) + ": SSL certificate problem: " +
                X509_verify_cert_error_string(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY));
  EXPECT_EQ(o.log, std::vector<std::string>{kFailedRequest});
  EXPECT_TRUE(sim.Requests().empty());
}

TEST_F(RealBundle, AnIntermediateInTheBundleIsAnAnchor) {
  struct Case {
    std::vector<std::string> cas;  // in the bundle
    const char* cert;              // the server's chain
    const char* key;
  } cases[] = {
      {{"server-inter-ca.pem"}, "server-inter.pem", "server-inter.key"},  // neither the root nor a chain
      {{"server-inter-ca.pem"}, "server-inter-chain.pem", "server-inter.key"},
      {{"server-ca.pem"}, "server-inter-chain.pem", "server-inter.key"},  // the root, the chain sent
  };
  for (const Case& c : cases) {
    UseBundle(c.cas);
    apisim::Options options;
    options.cert = c.cert;
    options.key = c.key;
    apisim::Simulator sim(Routes({{"GET /", json::object()}}), options);
    Outcome o = Get(sim);
    EXPECT_TRUE(o.result.ok()) << c.cert << ": " << o.result.error();
  }
}

// SSL_CERT_FILE and SSL_CERT_DIR name the anchors in the place of the
// system's bundle and directory; the directory adds to the bundle.
TEST_F(RealBundle, TheEnvironmentNamesTheBundleAndTheDirectory) {
  struct Case {
    std::vector<std::string> file_cas;  // put into the machine's bundle
    const char* dir_ca;                 // "": an empty directory
    bool verifies;
  } cases[] = {
      {{"server-ca.pem"}, "", true},
      {{"other-ca.pem"}, "server-ca.pem", true},
      {{}, "server-ca.pem", true},
      {{"server-ca.pem"}, "other-ca.pem", true},
      {{"other-ca.pem"}, "other-ca.pem", false},
      {{}, "", false},
  };
  apisim::Simulator sim(Routes({{"GET /", json::object()}}));
  for (const Case& c : cases) {
    UseBundle(c.file_cas);
    UseDirectory(c.dir_ca);
    Outcome o = Get(sim);
    EXPECT_EQ(o.result.ok(), c.verifies) << c.file_cas.size() << " in the file, '" << c.dir_ca
                                         << "' in the directory: " << (o.result.ok() ? "" : o.result.error());
  }
}

TEST_F(Client, ACertificateForAnotherHostIsRefused) {
  apisim::Simulator sim(Routes({{"GET /", json::object()}}));
  const std::string port = std::to_string(sim.port());
  transport_.resolve = {"wrong.test:" + port + ":127.0.0.1", "localhost:" + port + ":127.0.0.1"};
  Outcome wrong = Capture(
      [&] { return api::fetchURL("https://wrong.test:" + port + "/", std::nullopt, "GET", transport_); });
  ASSERT_FALSE(wrong.result.ok());
  EXPECT_NE(wrong.result.error().find("wrong.test"), std::string::npos) << wrong.result.error();
  EXPECT_EQ(wrong.log, std::vector<std::string>{kFailedRequest});
  EXPECT_TRUE(sim.Requests().empty());

  Outcome right = Capture(
      [&] { return api::fetchURL("https://localhost:" + port + "/", std::nullopt, "GET", transport_); });
  EXPECT_TRUE(right.result.ok()) << right.result.error();
  ASSERT_EQ(sim.Requests().size(), 1u);
  EXPECT_EQ(sim.Requests()[0]["sni"], "localhost");
}

TEST(TrustStore, EnvironmentFirstThenTheFamiliesLocations) {
  const testsupport::SavedEnvironment saved;
  setenv("SSL_CERT_FILE", "/x/bundle.pem", 1);
  setenv("SSL_CERT_DIR", "/x/certs", 1);
  api::TrustStore set = api::SystemTrustStore();
  EXPECT_EQ(set.file, "/x/bundle.pem");
  EXPECT_EQ(set.dir, "/x/certs");

  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  api::TrustStore system = api::SystemTrustStore();
  std::string first_existing;
  for (const char* f :
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem",
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"}) {
    if (first_existing.empty() && ::access(f, F_OK) == 0) first_existing = f;
  }
  EXPECT_EQ(system.file, first_existing);
  EXPECT_EQ(system.dir, ::access("/etc/ssl/certs", F_OK) == 0 ? "/etc/ssl/certs" : "");
}

// --- The host certificate ---

TEST_F(Client, EveryAcceptedKeyFormIsPresented) {
  const std::pair<const char*, const char*> pairs[] = {
      {"client.pem", "client.key"},            // RSA, PKCS #8
      {"client.pem", "client-rsa1.key"},       // RSA, PKCS #1
      {"client-ec.pem", "client-ec.key"},      // EC, SEC 1
      {"client-ec.pem", "client-ec-pk8.key"},  // EC, PKCS #8
      {"client-ed25519.pem", "client-ed25519.key"},
      {"client-chain.pem", "client.key"},  // the host certificate followed by its CA
  };
  for (const auto& p : pairs) {
    setenv("PUPPETCERT", apisim::Cert(p.first).c_str(), 1);
    setenv("PUPPETPRIVKEY", apisim::Cert(p.second).c_str(), 1);
    FreshSessions();  // the same certificate with its key in another form would resume
    apisim::Simulator sim(Routes({{"GET /", json::object()}}));
    Outcome o = Get(sim);
    ASSERT_TRUE(o.result.ok()) << p.second << ": " << o.result.error();
    ASSERT_EQ(sim.Requests().size(), 1u) << p.second;
    EXPECT_EQ(sim.Requests()[0]["session_reused"], false) << p.second;
    EXPECT_EQ(sim.Requests()[0]["client_cert"], true) << p.second;
    EXPECT_EQ(sim.Requests()[0]["client_cn"], "host1.customer1.example") << p.second;
  }
}

TEST_F(Client, NoCertificateIsSentWhenNoneIsAskedFor) {
  apisim::Options options;
  options.client_ca = "";
  apisim::Simulator sim(Routes({{"GET /", json::object()}}), options);
  Outcome o = Get(sim);
  ASSERT_TRUE(o.result.ok()) << o.result.error();
  EXPECT_EQ(sim.Requests()[0]["client_cert"], false);
}

TEST_F(Client, AnUnusableCertificateOrKeySendsNothing) {
  const testsupport::TempDir tmp("client");
  const std::string& dir = tmp.path();
  testsupport::WriteFile(dir + "/empty.pem", "");
  const std::pair<std::string, std::string> pairs[] = {
      {apisim::Cert("client.pem"), apisim::Cert("unrelated.key")},  // key of another certificate
      {apisim::Cert("client-ec.pem"), apisim::Cert("client.key")},  // another key type
      {dir + "/missing.pem", apisim::Cert("client.key")},
      {apisim::Cert("client.pem"), dir + "/missing.key"},
      {dir + "/empty.pem", apisim::Cert("client.key")},
      {apisim::Cert("client.pem"), apisim::Cert("client.pem")},  // no key block
      {"", ""},
  };
  apisim::Simulator sim(Routes({{"* /", json::object()}}));
  for (const auto& p : pairs) {
    setenv("PUPPETCERT", p.first.c_str(), 1);
    setenv("PUPPETPRIVKEY", p.second.c_str(), 1);
    Outcome get = Get(sim);
    Outcome put = Put(sim, "/api/window/close/x");
    EXPECT_FALSE(get.result.ok()) << p.first << " " << p.second;
    EXPECT_FALSE(put.result.ok()) << p.first << " " << p.second;
    EXPECT_EQ(get.log, std::vector<std::string>{kFailedLoad});
    EXPECT_EQ(put.log, std::vector<std::string>{kFailedLoad});
  }
  EXPECT_TRUE(sim.Connections().empty());
}

TEST_F(Client, ARequestThatCannotBeBuiltIsNotSent) {
  Outcome url =
      Capture([&] { return api::fetchURL("https://bad host/api", std::nullopt, "GET", transport_); });
  ASSERT_FALSE(url.result.ok());
  EXPECT_EQ(url.log, std::vector<std::string>{"Failed to create api request to kestrum"});
  Outcome method =
      Capture([&] { return api::fetchURL("https://127.0.0.1:9/", std::nullopt, "G T", transport_); });
  ASSERT_FALSE(method.result.ok());
  EXPECT_EQ(method.log, std::vector<std::string>{"Failed to create api request to kestrum"});
}

TEST_F(Client, ARefusedConnectionFailsTheExchange) {
  Outcome o =
      Capture([&] { return api::fetchURL("https://127.0.0.1:9/api", std::nullopt, "GET", transport_); });
  ASSERT_FALSE(o.result.ok());
  EXPECT_EQ(o.log, std::vector<std::string>{kFailedRequest});
  EXPECT_NE(o.result.error().find("127.0.0.1"), std::string::npos) << o.result.error();
}

// --- The close URL ---

TEST_F(Client, AMissingCertificateLogsThreeLinesAndSendsNothing) {
  setenv("PUPPETCERT", "/nonexistent/cert.pem", 1);
  apisim::Simulator sim(Routes({{"* /", json::object()}}));
  Outcome o = Capture([&] { return api::SendCloseRequest(sim.URL("/api"), kWhen, transport_); });
  ASSERT_FALSE(o.result.ok());
  EXPECT_EQ(o.log, (std::vector<std::string>{
                       "Failed to fetch hostcert: open /nonexistent/cert.pem: no such file or directory",
                       "In correct format for certname", kFailedLoad}));
  EXPECT_TRUE(sim.Connections().empty());
}

// A certificate for `cn` with the RSA host key, issued by nobody (the
// simulator then asks for no client certificate).
std::string CertificateFor(const std::string& cn) {
  static const testsupport::TempDir certificates("certfor");  // the paths outlive the call
  static int made = 0;
  const std::string dir = certificates / std::to_string(++made);
  ::mkdir(dir.c_str(), 0700);
  std::string subject;
  for (char c : cn) {
    if (c == '/' || c == '\\' || c == '+' || c == '=') subject += '\\';
    subject += c;
  }
  std::string out;
  const util::exec::Outcome o =
      util::exec::Collect("openssl req -x509 -days 2 -key " + apisim::Cert("client.key") + " -out " + dir +
                              "/cert.pem -subj '/CN=" + subject + "'",
                          &out);
  EXPECT_FALSE(o.failed()) << out;
  return dir + "/cert.pem";
}

TEST_F(Client, CertnameAndCustomerPartAreEachOnePathSegment) {
  struct Case {
    std::string cn;
    std::string path;  // after /api/window/close
    std::vector<std::string> log;
  } cases[] = {
      {"a.b.c", "/customer/b/certname/a.b.c/date/", {}},
      {"a..c", "/customer//certname/a..c/date/", {}},
      {"nodot", "/customer//certname/nodot/date/", {"In correct format for certname"}},
      {"x.a/b?c#d e%f.example",
       "/customer/a%2Fb%3Fc%23d%20e%25f/certname/x.a%2Fb%3Fc%23d%20e%25f.example/date/",
       {}},
  };
  apisim::Options options;
  options.client_ca = "";
  apisim::Simulator sim(Routes({{"PUT /api/window/close/", {{"status", 202}}}}), options);
  for (const Case& c : cases) {
    setenv("PUPPETCERT", CertificateFor(c.cn).c_str(), 1);
    Outcome o = Capture([&] { return api::SendCloseRequest(sim.URL("/api"), kWhen, transport_); });
    ASSERT_TRUE(o.result.ok()) << c.cn << ": " << o.result.error();
    EXPECT_EQ(o.log, c.log) << c.cn;
    EXPECT_EQ(sim.Requests().back()["path"], "/api/window/close" + c.path + api::yearMonthDay(kWhen)) << c.cn;
  }
}

TEST(CloseWindowURL, PlacesEachPartAsOneSegment) {
  EXPECT_EQ(api::CloseWindowURL("https://h/api", "customer1", "host1.customer1.example", "2024-03-05"),
            "https://h/api/window/close/customer/customer1/certname/host1.customer1.example/date/2024-03-05");
  EXPECT_EQ(api::CloseWindowURL("https://h/api", "", "", "2024-03-05"),
            "https://h/api/window/close/customer//certname//date/2024-03-05");
  EXPECT_EQ(api::CloseWindowURL("https://h/api", "../x", "a/../../b", "2024-03-05"),
            "https://h/api/window/close/customer/..%2Fx/certname/a%2F..%2F..%2Fb/date/2024-03-05");
}

class LocalDate : public ::testing::Test {
 protected:
  void TearDown() override {
    saved_.reset();  // TZ as it was, then the zone read again
    tzset();
  }
  void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::optional<testsupport::SavedEnvironment> saved_{std::in_place};
};

TEST_F(LocalDate, NearMidnightTheLocalDateCounts) {
  // 2024-03-04 21:05:06 UTC.
  Zone("UTC0");
  EXPECT_EQ(api::yearMonthDay(kWhen), "2024-03-04");
  Zone("UTC-5");  // five hours east: already the next day
  EXPECT_EQ(api::yearMonthDay(kWhen), "2024-03-05");
  Zone("UTC+5");
  EXPECT_EQ(api::yearMonthDay(kWhen + 3 * 3600), "2024-03-04");  // 00:05 UTC on the 5th
  EXPECT_EQ(api::yearMonthDay(kWhen + 3 * 3600 - 600), "2024-03-04");
  Zone("UTC0");
  EXPECT_EQ(api::yearMonthDay(kWhen + 3 * 3600), "2024-03-05");
  EXPECT_EQ(api::yearMonthDay(0), "1970-01-01");
}

TEST_F(LocalDate, TheCloseURLCarriesTheLocalDateOfTheClose) {
  apisim::UseTestEnvironment();
  Zone("UTC-5");
  apisim::Simulator sim(Routes({{"PUT /", {{"status", 202}}}}));
  api::Transport transport;
  transport.timeout = std::chrono::milliseconds(5000);
  Outcome o = Capture([&] { return api::SendCloseRequest(sim.URL("/api"), kWhen, transport); });
  ASSERT_TRUE(o.result.ok()) << o.result.error();
  const std::string path = sim.Requests().at(0)["path"];
  EXPECT_EQ(path.substr(path.size() - 16), "/date/2024-03-05");
}

TEST(BaseAddress, IsTheBuildsApiHostOverHttps) {
  EXPECT_EQ(api::BaseAddress(), std::string("https://") + KESTRUM_API_HOST + "/api");
}

}  // namespace
