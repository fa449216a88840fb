#include "pkg/puppet/puppet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/fake_runner.h"
#include "tests/support/run_to_exit.h"
#include "tests/support/temp_dir.h"
#include "util/exec/split.h"

namespace {

using ::testing::ElementsAre;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

using testsupport::Messages;

using testsupport::Exits;
using testsupport::NotFound;
using testsupport::Reply;
using testsupport::Signalled;
using testsupport::Succeeds;

class PuppetAgent : public ::testing::Test {
 protected:
  testsupport::FakeRunner runner_;
};

TEST_F(PuppetAgent, EnableAndDisableReportEveryKindOfFailure) {
  const struct {
    Reply reply;
    bool ok;
  } cases[] = {
      {Succeeds("noise\n"), true},
      {Exits(1, "noise\n"), false},
      {Signalled("killed"), false},
      {NotFound("puppet"), false},
  };
  for (const auto& c : cases) {
    runner_.Answer([&](const std::string&) { return c.reply; });
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(puppet::EnablePuppetAgent(), c.ok) << c.reply.outcome.error;
    EXPECT_EQ(puppet::DisablePuppetAgent("why"), c.ok) << c.reply.outcome.error;
    EXPECT_EQ(GetCapturedStdout(), "");  // the agent's output is drained
    EXPECT_THAT(Messages(GetCapturedStderr()),
                c.ok ? ElementsAre("Successfully Enabled Puppet", "Successfully Disabled Puppet")
                     : ElementsAre("Failed To Enable Puppet", "Failed To Disable Puppet"))
        << c.reply.outcome.error;
  }
}

TEST_F(PuppetAgent, CommandLinesCarryTheReasonAsOneArgument) {
  CaptureStderr();
  puppet::DisablePuppetAgent("Puppet has been disabled by the kestrum-system-update script.");
  puppet::EnablePuppetAgent();
  GetCapturedStderr();
  const auto calls = runner_.Calls();
  ASSERT_THAT(calls, ElementsAre(::testing::StartsWith("puppet agent --disable "), "puppet agent --enable"));
  const auto words = util::exec::Split(calls[0]);
  ASSERT_TRUE(words.ok()) << words.error();
  EXPECT_THAT(words.value(), ElementsAre("puppet", "agent", "--disable",
                                         "Puppet has been disabled by the kestrum-system-update script."));
}

TEST_F(PuppetAgent, RunCopiesOutputAndLogsItsFailure) {
  const struct {
    Reply reply;
    int exit_status;
    bool ran;
    std::vector<std::string> lines;
  } cases[] = {
      {Succeeds("applied\n"), 0, true, {"Running puppet agent in 'noop' mode", "Completed puppet agent run"}},
      {Exits(2, "changes\nwarn\n"),
       2,
       true,
       {"Running puppet agent in 'noop' mode", "exit status 2", "Completed puppet agent run"}},
      {Signalled("killed", "partial"),
       0,
       false,
       {"Running puppet agent in 'noop' mode", "signal: killed", "Completed puppet agent run"}},
      {NotFound("puppet"),
       0,
       false,
       {"Running puppet agent in 'noop' mode", "exec: \"puppet\": executable file not found in $PATH",
        "Completed puppet agent run"}},
      {Reply{{util::exec::Failure::kOutput, "write standard output: broken pipe", 0}, ""},
       0,
       true,
       {"Running puppet agent in 'noop' mode", "write standard output: broken pipe",
        "Completed puppet agent run"}},
  };
  for (const auto& c : cases) {
    runner_.ClearCalls();
    runner_.Answer([&](const std::string&) { return c.reply; });
    CaptureStdout();
    CaptureStderr();
    const puppet::AgentRun run = puppet::RunPuppetAgent("noop");
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(GetCapturedStdout(), c.reply.stream) << c.reply.outcome.error;
    EXPECT_EQ(Messages(err), c.lines) << c.reply.outcome.error;
    EXPECT_EQ(run.exit_status, c.exit_status) << c.reply.outcome.error;
    EXPECT_EQ(run.ran, c.ran) << c.reply.outcome.error;
    EXPECT_THAT(runner_.Calls(), ElementsAre("puppet agent -t --noop --detailed-exitcodes"));
  }
}

class AgentLock : public ::testing::Test {
 protected:
  testsupport::TempDir dir_{"lock"};
  const std::string lock_ = dir_ / "agent_catalog_run.lock";
};

TEST_F(AgentLock, RunningUnlessTheLockIsPlainlyMissing) {
  EXPECT_FALSE(puppet::isPuppetAgentRunning(lock_));
  std::ofstream(lock_) << "1234";
  EXPECT_TRUE(puppet::isPuppetAgentRunning(lock_));
  // A status query that fails for another reason counts as a run in progress.
  EXPECT_TRUE(puppet::isPuppetAgentRunning(lock_ + "/not-a-dir"));
  ::symlink((dir_ / "loop").c_str(), (dir_ / "loop").c_str());
  EXPECT_TRUE(puppet::isPuppetAgentRunning(dir_ / "loop"));
}

TEST_F(AgentLock, WaitReturnsAtOnceWithoutALock) {
  int pauses = 0;
  CaptureStderr();
  puppet::WaitForPuppetAgent(lock_, [&](int) { ++pauses; });
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(pauses, 0);
}

TEST_F(AgentLock, WaitEndsAtTheNextLookOnceTheLockGoes) {
  std::ofstream(lock_) << "1";
  int pauses = 0;
  puppet::WaitForPuppetAgent(lock_, [&](int seconds) {
    EXPECT_EQ(seconds, 5);
    if (++pauses == 3) ::unlink(lock_.c_str());
  });
  EXPECT_EQ(pauses, 3);
}

TEST_F(AgentLock, WaitGivesUpAfter121LooksOver600Seconds) {
  std::ofstream(lock_) << "1";
  // Each pause writes one "p"; 120 pauses of 5 s lie between the 121 looks.
  EXPECT_EXIT(puppet::WaitForPuppetAgent(lock_, [](int) { (void)!::write(2, "p", 1); }),
              ::testing::ExitedWithCode(0),
              "^p{120}[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Puppet is running, aborting\n$");
  // The same for a lock whose status cannot be queried.
  EXPECT_EXIT(puppet::WaitForPuppetAgent(lock_ + "/x", [](int) { (void)!::write(2, "p", 1); }),
              ::testing::ExitedWithCode(0), "^p{120}[^p]+ Puppet is running, aborting\n$");
}

}  // namespace
