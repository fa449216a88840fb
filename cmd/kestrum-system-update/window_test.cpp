// The service-window gate and close: the judging of the API's answers, and
// the run stops (cleanupAndExit, status 0) at their failures.
#include "cmd/kestrum-system-update/window.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "tests/apisim/fixture.h"
#include "tests/support/fake_runner.h"
#include "tests/support/regex.h"

namespace {

using ::testing::ExitedWithCode;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using Lines = std::vector<std::string>;

// What a scripted answer's body went through.
struct BodyUse {
  int reads = 0;
  int closes = 0;
};

util::Response Answer(int status, const std::string& body, std::shared_ptr<BodyUse> use = nullptr,
                      const std::string& read_error = "") {
  if (!use) use = std::make_shared<BodyUse>();
  auto data = std::make_shared<std::string>(body);
  return util::Response{status, util::Body(
                                    [use, data, read_error](char* buf, size_t n) -> util::Result<size_t> {
                                      ++use->reads;
                                      if (!read_error.empty()) return util::Error{read_error};
                                      const size_t k = std::min(n, data->size());
                                      std::copy(data->begin(), data->begin() + static_cast<long>(k), buf);
                                      data->erase(0, k);
                                      return k;
                                    },
                                    [use] { ++use->closes; })};
}

class FakeClient : public api::KestrumClient {
 public:
  std::function<util::Result<util::Response>()> close;
  std::function<util::Result<util::Response>()> status;
  int close_calls = 0;
  int status_calls = 0;

  util::Result<util::Response> CloseServiceWindow() override {
    ++close_calls;
    return close();
  }
  util::Result<util::Response> FetchServiceWindowStatus() override {
    ++status_calls;
    return status();
  }
};

// A client whose two requests go to a simulator, under a short limit.
class SimClient : public api::KestrumClient {
 public:
  SimClient(const apisim::Simulator& sim, std::chrono::milliseconds timeout) : base_(sim.URL("/api")) {
    transport_.timeout = timeout;
  }
  util::Result<util::Response> CloseServiceWindow() override {
    return api::SendCloseRequest(base_, std::time(nullptr), transport_);
  }
  util::Result<util::Response> FetchServiceWindowStatus() override {
    return api::SendStatusRequest(base_, transport_);
  }

 private:
  std::string base_;
  api::Transport transport_;
};

// Log lines `messages`, in this order and one right after the other,
// followed by the run's closing line (cleanupAndExit ran).
std::string Stop(const Lines& messages) {
  std::string re;
  for (const std::string& m : messages) {
    re += (re.empty() ? "" : "[0-9/: ]{20}") + testsupport::EscapeRegex(m) + (m.back() == '\n' ? "" : "\n");
  }
  return re + "(.*\n)*[0-9/: ]{20}Ending Kestrum System Update Script\n";
}

template <class F>
Lines Logged(F f) {
  CaptureStderr();
  f();
  return apisim::LogMessages(GetCapturedStderr());
}

nlohmann::json Routes(nlohmann::json routes) { return nlohmann::json{{"routes", std::move(routes)}}; }

constexpr char kNotFound[] = "Data field not found in reposne for service window";
constexpr char kNotJson[] = "Failed to parse service window json";

TEST(GetIsServiceWindow, TheTrimmedDataStringOrALoggedFailure) {
  struct Case {
    std::string body;
    std::string result;
    Lines log;
  } cases[] = {
      {R"({"data": " yes\n"})", "yes", {}},
      {R"({"data": "yes"})", "yes", {}},
      {R"({"data": "Yes"})", "Yes", {}},
      {R"({"data": "YES"})", "YES", {}},
      {R"({"data": "yes."})", "yes.", {}},
      {R"({"data": "y es"})", "y es", {}},
      {R"({"data": "\t\r\n\u000b\f yes \u0085\u00a0"})", "yes", {}},
      {"{\"data\": \"\xc2\xa0yes\xc2\x85\"}", "yes", {}},          // the same, as raw UTF-8
      {"{\"data\": \"\xe3\x80\x80yes\xe2\x80\xa8\"}", "yes", {}},  // U+3000, U+2028
      {"{\"data\": \"\xe2\x80\x8byes\"}", "\xe2\x80\x8byes", {}},  // U+200B is no white space
      {R"({"data": "no", "data": "yes"})", "yes", {}},             // the last one counts
      {R"({"data": "yes", "data": "no"})", "no", {}},
      {R"({"other": 1, "data": "yes", "more": {"data": "no"}})", "yes", {}},
      {R"({"data": true})", "", {kNotFound}},
      {R"({"data": null})", "", {kNotFound}},
      {R"({"data": 1})", "", {kNotFound}},
      {R"({"data": ["yes"]})", "", {kNotFound}},
      {R"({"window": "yes"})", "", {kNotFound}},
      {R"({"Data": "yes"})", "", {kNotFound}},
      {"null", "", {kNotFound}},
      {"", "", {kNotJson, kNotFound}},
      {"<html><body>Service Unavailable</body></html>", "", {kNotJson, kNotFound}},
      {R"([{"data": "yes"}])", "", {kNotJson, kNotFound}},
      {R"("yes")", "", {kNotJson, kNotFound}},
      {R"({"data": "yes"} trailing)", "", {kNotJson, kNotFound}},
      {"\xef\xbb\xbf{\"data\": \"yes\"}", "", {kNotJson, kNotFound}},  // a byte-order mark
      {R"({"data": "yes")", "", {kNotJson, kNotFound}},
      // A value that cannot be decoded spoils the decoding, not the members around it.
      {R"({"size": 1e999, "data": "yes"})", "yes", {kNotJson}},
      {R"({"data": "yes", "list": [1, -1e999]})", "yes", {kNotJson}},
      {R"({"data": "1e999 \" 1e999"})", "1e999 \" 1e999", {}},  // inside a string it is text
      {R"({"data": "yes", "n": 1e308})", "yes", {}},
  };
  for (const Case& c : cases) {
    std::string result;
    const Lines log = Logged([&] { result = cmd::GetIsServiceWindow(c.body); });
    EXPECT_EQ(result, c.result) << c.body;
    EXPECT_EQ(log, c.log) << c.body;
  }
}

TEST(GetServiceWindowStatus, OpenOnlyForYesAndTheBodyIsClosed) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"data": " yes\n"})", true},
      {R"({"data": "Yes"})", false},
      {R"({"data": "y"})", false},
      {R"({"data": ""})", false},
  };
  for (const auto& c : cases) {
    auto use = std::make_shared<BodyUse>();
    FakeClient client;
    client.status = [&] { return Answer(200, c.first, use); };
    bool open = false;
    const Lines log = Logged([&] { open = cmd::GetServiceWindowStatus(client); });
    EXPECT_EQ(open, c.second) << c.first;
    EXPECT_TRUE(log.empty()) << c.first;
    EXPECT_EQ(use->closes, 1);
    EXPECT_EQ(client.status_calls, 1);
    EXPECT_EQ(client.close_calls, 0);
  }
}

TEST(GetServiceWindowStatus, ABodyThatIsNoWindowAnswerKeepsTheGateClosed) {
  FakeClient client;
  client.status = [] { return Answer(200, "<html></html>"); };
  bool open = true;
  const Lines log = Logged([&] { open = cmd::GetServiceWindowStatus(client); });
  EXPECT_FALSE(open);
  EXPECT_EQ(log, (Lines{kNotJson, kNotFound}));
}

TEST(GetServiceWindowStatusDeathTest, FailuresStopTheRunThroughTheCleanUp) {
  struct Case {
    std::function<util::Result<util::Response>()> answer;
    Lines lines;
  } cases[] = {
      {[] { return util::Error{"boom"}; }, {"unexpected error fetching service window url: boom"}},
      {[] { return Answer(200, "", nullptr, "stalled"); },
       {"unexpected error reading response body: stalled"}},
      {[] { return Answer(204, ""); }, {"Response: \n", "http status is not 200; status code: 204\n"}},
      {[] { return Answer(404, "no such page"); },
       {"Response: no such page\n", "http status is not 200; status code: 404\n"}},
      {[] { return Answer(201, R"({"data": "yes"})"); },
       {"Response: {\"data\": \"yes\"}\n", "http status is not 200; status code: 201\n"}},
      // The server's text cannot forge a line of the log, nor reach a terminal's controls.
      {[] { return Answer(500, "a\n2026/12/18 03:47:45 Service window is active, going ahead\n"); },
       {"Response: a\\n2026/12/18 03:47:45 Service window is active, going ahead\\n\n",
        "http status is not 200; status code: 500\n"}},
      {[] { return Answer(503, "\x1b]0;owned\x07\x1b[2J \"busy\" \\ caf\xc3\xa9"); },
       {"Response: \\x1b]0;owned\\a\\x1b[2J \"busy\" \\ caf\xc3\xa9\n",
        "http status is not 200; status code: 503\n"}},
  };
  for (const Case& c : cases) {
    FakeClient client;
    client.status = c.answer;
    testsupport::FakeRunner runner;  // the clean-up's agent enable
    EXPECT_EXIT(
        {
          cmd::GetServiceWindowStatus(client);
          std::exit(3);  // not reached
        },
        ExitedWithCode(0), Stop(c.lines));
  }
}

TEST(CloseWindowSuccessStatuses, AreExactly202And204And208) {
  EXPECT_EQ(cmd::closeWindowSuccessStatuses, (std::map<int, bool>{{202, true}, {204, true}, {208, true}}));
}

TEST(CloseWindow, PassesTheResponseOnAndLogsAnError) {
  FakeClient client;
  client.close = [] { return Answer(500, "x"); };
  util::Result<util::Response> r = util::Error{""};
  Lines log = Logged([&] { r = cmd::CloseWindow(client); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().status_code, 500);
  EXPECT_TRUE(log.empty());

  client.close = [] { return util::Error{"connection refused"}; };
  log = Logged([&] { r = cmd::CloseWindow(client); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "connection refused");
  EXPECT_EQ(log, (Lines{"Failed to close service window connection refused"}));
}

TEST(CloseServiceWindow, AcceptedCodesReturnWithTheBodyClosedUnread) {
  for (int status : {202, 204, 208}) {
    for (const std::string body : {"", "accepted"}) {
      auto use = std::make_shared<BodyUse>();
      FakeClient client;
      client.close = [&] { return Answer(status, body, use); };
      const Lines log = Logged([&] { cmd::closeServiceWindow(client); });
      EXPECT_TRUE(log.empty()) << status;
      EXPECT_EQ(use->reads, 0) << status;
      EXPECT_EQ(use->closes, 1) << status;
      EXPECT_EQ(client.close_calls, 1);
      EXPECT_EQ(client.status_calls, 0);
    }
  }
}

TEST(CloseServiceWindowDeathTest, OtherCodesStopTheRun) {
  for (int status : {200, 201, 203, 301, 404, 500}) {
    FakeClient client;
    client.close = [status] { return Answer(status, "not logged"); };
    testsupport::FakeRunner runner;  // the clean-up's agent enable
    EXPECT_EXIT(
        {
          cmd::closeServiceWindow(client);
          std::exit(3);
        },
        ExitedWithCode(0),
        Stop({"Closing service window failed, wrong response code from API " + std::to_string(status)}));
  }
}

TEST(CloseServiceWindowDeathTest, AFailedRequestStopsTheRun) {
  FakeClient client;
  client.close = [] { return util::Error{"boom"}; };
  testsupport::FakeRunner runner;  // the clean-up's agent enable
  EXPECT_EXIT(
      {
        cmd::closeServiceWindow(client);
        std::exit(3);
      },
      ExitedWithCode(0),
      Stop({"Failed to close service window boom", "Closing service window failed, due to some error boom"}));
}

// --- With the real client against the simulator ---

class WindowOverTheWire : public ::testing::Test {
 protected:
  void SetUp() override { apisim::UseTestEnvironment(); }
};

TEST_F(WindowOverTheWire, TheGateOpensOnACompressedYes) {
  apisim::Simulator sim(Routes({{"GET /api/window/now", {{"body", "{\"data\": \"yes\"}"}, {"gzip", true}}}}));
  SimClient client(sim, std::chrono::milliseconds(5000));
  bool open = false;
  const Lines log = Logged([&] { open = cmd::GetServiceWindowStatus(client); });
  EXPECT_TRUE(open);
  EXPECT_TRUE(log.empty());
}

TEST_F(WindowOverTheWire, ACloseThatTimesOutLogsThreeLinesWithOneErrorAndStopsTheRun) {
  apisim::Simulator sim(Routes({{"PUT /api/window/close/", {{"status", 202}, {"delay_before_headers", 5}}}}));
  SimClient client(sim, std::chrono::milliseconds(1000));

  util::Result<util::Response> r = util::Error{""};
  const Lines log = Logged([&] { r = cmd::CloseWindow(client); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(log,
            (Lines{"Failed to make api request to kestrum", "Failed to close service window " + r.error()}));

  testsupport::FakeRunner runner;  // the clean-up's agent enable
  EXPECT_EXIT(
      {
        cmd::closeServiceWindow(client);
        std::exit(3);
      },
      ExitedWithCode(0),
      "Failed to make api request to kestrum\n[0-9/: ]{20}Failed to close service window (PUT [^\n]*)\n"
      "[0-9/: ]{20}Closing service window failed, due to some error PUT [^\n]*\n(.*\n)*"
      "[0-9/: ]{20}Ending Kestrum System Update Script\n");
}

TEST_F(WindowOverTheWire, AStatusBodyThatStallsStopsTheRun) {
  apisim::Simulator sim(
      Routes({{"GET /api/window/now", {{"body", "{\"data\": \"yes\"}"}, {"delay_mid_body", 5}}}}));
  SimClient client(sim, std::chrono::milliseconds(1000));
  testsupport::FakeRunner runner;  // the clean-up's agent enable
  EXPECT_EXIT(
      {
        cmd::GetServiceWindowStatus(client);
        std::exit(3);
      },
      ExitedWithCode(0), "^[0-9/: ]{20}unexpected error reading response body: [^\n]+\n");
}

TEST_F(WindowOverTheWire, AnAcceptedCloseReturns) {
  apisim::Simulator sim(Routes({{"PUT /api/window/close/", {{"status", 208}, {"body", "ignored"}}}}));
  SimClient client(sim, std::chrono::milliseconds(5000));
  const Lines log = Logged([&] { cmd::closeServiceWindow(client); });
  EXPECT_TRUE(log.empty());
  ASSERT_EQ(sim.Requests().size(), 1u);
  EXPECT_EQ(sim.Requests()[0]["method"], "PUT");
}

}  // namespace
