#include "cmd/kestrum-system-update/puppet_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/fakebin.h"
#include "tests/support/run_to_exit.h"
#include "util/exec/runner.h"

namespace {

using testsupport::Messages;
using testsupport::RunToExit;

const std::string kAnnounce = "Running puppet agent in 'noop' mode";
const std::string kCompleted = "Completed puppet agent run";
const std::string kFailed = "Puppet run failed, or wasn't attempted due to another run already in progress.";

class Verdict : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { util::exec::PrepareProcess(); }
  testsupport::FakeBin bin_;
};

TEST_F(Verdict, ExitStatusDecidesWhetherTheUpdateGoesOn) {
  const struct {
    std::string body;  // empty: puppet not installed
    int status;        // testsupport::kReturned when the update may go on
    std::vector<std::string> lines;
  } cases[] = {
      {"exit 0",
       testsupport::kReturned,
       {kAnnounce, kCompleted, "Everything is fine with puppet agent run, let's continue."}},
      {"exit 2",
       testsupport::kReturned,
       {kAnnounce, "exit status 2", kCompleted, "Everything is fine with puppet agent run, let's continue."}},
      {"exit 1", 0, {kAnnounce, "exit status 1", kCompleted, kFailed}},
      {"exit 4", 0, {kAnnounce, "exit status 4", kCompleted, "Puppet has pending changes, aborting."}},
      {"exit 6", 0, {kAnnounce, "exit status 6", kCompleted, "Puppet has pending changes, aborting."}},
      {"exit 3", 0, {kAnnounce, "exit status 3", kCompleted, "Puppet failed with exit code 3 , aborting."}},
      {"exit 5", 0, {kAnnounce, "exit status 5", kCompleted, "Puppet failed with exit code 5 , aborting."}},
      {"exit 7", 0, {kAnnounce, "exit status 7", kCompleted, "Puppet failed with exit code 7 , aborting."}},
      {"exit 255",
       0,
       {kAnnounce, "exit status 255", kCompleted, "Puppet failed with exit code 255 , aborting."}},
      // An agent that never ran, or was killed mid-run, has not checked the host.
      {"kill -KILL $$", 0, {kAnnounce, "signal: killed", kCompleted, kFailed}},
      {"kill -SEGV $$", 0, {kAnnounce, "signal: segmentation fault", kCompleted, kFailed}},
      {"", 0, {kAnnounce, "exec: \"puppet\": executable file not found in $PATH", kCompleted, kFailed}},
  };
  for (const auto& c : cases) {
    if (c.body.empty()) {
      ::unlink((bin_.dir() + "/puppet").c_str());
    } else {
      bin_.Add("puppet", c.body);
    }
    const auto ended = RunToExit([] { cmd::handlePuppetRun(); });
    EXPECT_EQ(ended.status, c.status) << c.body;
    EXPECT_EQ(Messages(ended.err), c.lines) << c.body;
  }
}

}  // namespace
