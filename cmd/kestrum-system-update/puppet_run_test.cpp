#include "cmd/kestrum-system-update/puppet_run.h"

#include <gtest/gtest.h>

#include "tests/support/fake_runner.h"
#include "tests/support/run_to_exit.h"

namespace {

using testsupport::Messages;
using testsupport::RunToExit;

const std::string kAnnounce = "Running puppet agent in 'noop' mode";
const std::string kCompleted = "Completed puppet agent run";
const std::string kFailed = "Puppet run failed, or wasn't attempted due to another run already in progress.";

using testsupport::Exits;
using testsupport::NotFound;
using testsupport::Reply;
using testsupport::Signalled;
using testsupport::Succeeds;

class Verdict : public ::testing::Test {
 protected:
  testsupport::FakeRunner runner_;
};

TEST_F(Verdict, ExitStatusDecidesWhetherTheUpdateGoesOn) {
  const struct {
    Reply agent;
    int status;  // testsupport::kReturned when the update may go on
    std::vector<std::string> lines;
  } cases[] = {
      {Succeeds(),
       testsupport::kReturned,
       {kAnnounce, kCompleted, "Everything is fine with puppet agent run, let's continue."}},
      {Exits(2),
       testsupport::kReturned,
       {kAnnounce, "exit status 2", kCompleted, "Everything is fine with puppet agent run, let's continue."}},
      {Exits(1), 0, {kAnnounce, "exit status 1", kCompleted, kFailed}},
      {Exits(4), 0, {kAnnounce, "exit status 4", kCompleted, "Puppet has pending changes, aborting."}},
      {Exits(6), 0, {kAnnounce, "exit status 6", kCompleted, "Puppet has pending changes, aborting."}},
      {Exits(3), 0, {kAnnounce, "exit status 3", kCompleted, "Puppet failed with exit code 3 , aborting."}},
      {Exits(5), 0, {kAnnounce, "exit status 5", kCompleted, "Puppet failed with exit code 5 , aborting."}},
      {Exits(7), 0, {kAnnounce, "exit status 7", kCompleted, "Puppet failed with exit code 7 , aborting."}},
      {Exits(255),
       0,
       {kAnnounce, "exit status 255", kCompleted, "Puppet failed with exit code 255 , aborting."}},
      // An agent that never ran, or was killed mid-run, has not checked the host.
      {Signalled("killed"), 0, {kAnnounce, "signal: killed", kCompleted, kFailed}},
      {Signalled("segmentation fault"), 0, {kAnnounce, "signal: segmentation fault", kCompleted, kFailed}},
      {NotFound("puppet"),
       0,
       {kAnnounce, "exec: \"puppet\": executable file not found in $PATH", kCompleted, kFailed}},
  };
  for (const auto& c : cases) {
    runner_.ClearCalls();
    runner_.Answer([&](const std::string&) { return c.agent; });
    const auto ended = RunToExit([] { cmd::handlePuppetRun(); });
    EXPECT_EQ(ended.status, c.status) << c.agent.outcome.error;
    EXPECT_EQ(Messages(ended.err), c.lines) << c.agent.outcome.error;
    // The verdict runs nothing more: a stop leaves the agent to the run's own clean-up.
    EXPECT_EQ(runner_.Calls(), std::vector<std::string>{"puppet agent -t --noop --detailed-exitcodes"})
        << c.agent.outcome.error;
  }
}

}  // namespace
