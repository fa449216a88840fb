#include "pkg/puppet/puppet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/fakebin.h"
#include "tests/support/run_to_exit.h"
#include "tests/support/temp_dir.h"
#include "util/exec/runner.h"

namespace {

using ::testing::ElementsAre;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

using testsupport::Messages;

class PuppetAgent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { util::exec::PrepareProcess(); }
  testsupport::FakeBin bin_;
};

TEST_F(PuppetAgent, EnableAndDisableReportEveryKindOfFailure) {
  struct Case {
    std::string body;  // empty: no puppet at all
    bool ok;
  } cases[] = {
      {"exit 0", true}, {"exit 1", false}, {"kill -KILL $$", false}, {"", false},  // not found
  };
  for (const auto& c : cases) {
    if (c.body.empty()) {
      ::unlink((bin_.dir() + "/puppet").c_str());
    } else {
      bin_.Add("puppet", "echo noise; echo more >&2\n" + c.body);
    }
    CaptureStderr();
    EXPECT_EQ(puppet::EnablePuppetAgent(), c.ok) << c.body;
    EXPECT_EQ(puppet::DisablePuppetAgent("why"), c.ok) << c.body;
    EXPECT_THAT(Messages(GetCapturedStderr()),
                c.ok ? ElementsAre("Successfully Enabled Puppet", "Successfully Disabled Puppet")
                     : ElementsAre("Failed To Enable Puppet", "Failed To Disable Puppet"))
        << c.body;
  }
}

TEST_F(PuppetAgent, CommandLinesCarryTheReasonAsOneArgument) {
  bin_.Add("puppet", "echo \"$# $*\" >> \"$LOG\"; for a; do echo \"[$a]\" >> \"$LOG\"; done");
  CaptureStderr();
  puppet::DisablePuppetAgent("Puppet has been disabled by the kestrum-system-update script.");
  puppet::EnablePuppetAgent();
  GetCapturedStderr();
  EXPECT_THAT(
      bin_.Calls(),
      ElementsAre("3 agent --disable Puppet has been disabled by the kestrum-system-update script.",
                  "[agent]", "[--disable]", "[Puppet has been disabled by the kestrum-system-update script.]",
                  "2 agent --enable", "[agent]", "[--enable]"));
}

TEST_F(PuppetAgent, RunCopiesOutputAndLogsItsFailure) {
  struct Case {
    std::string body;
    int exit_status;
    bool ran;
    std::string stdout_text;
    std::vector<std::string> lines;
  } cases[] = {
      {"echo \"args: $*\"; exit 0",
       0,
       true,
       "args: agent -t --noop --detailed-exitcodes\n",
       {"Running puppet agent in 'noop' mode", "Completed puppet agent run"}},
      {"echo changes; echo warn >&2; exit 2",
       2,
       true,
       "changes\nwarn\n",
       {"Running puppet agent in 'noop' mode", "exit status 2", "Completed puppet agent run"}},
      {"printf partial; kill -KILL $$",
       0,
       false,
       "partial",
       {"Running puppet agent in 'noop' mode", "signal: killed", "Completed puppet agent run"}},
      {"",
       0,
       false,
       "exec: \"puppet\": executable file not found in $PATH\n",
       {"Running puppet agent in 'noop' mode", "exec: \"puppet\": executable file not found in $PATH",
        "Completed puppet agent run"}},
  };
  for (const auto& c : cases) {
    if (c.body.empty()) {
      ::unlink((bin_.dir() + "/puppet").c_str());
    } else {
      bin_.Add("puppet", c.body);
    }
    CaptureStdout();
    CaptureStderr();
    const puppet::AgentRun run = puppet::RunPuppetAgent("noop");
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(GetCapturedStdout(), c.stdout_text) << c.body;
    EXPECT_EQ(Messages(err), c.lines) << c.body;
    EXPECT_EQ(run.exit_status, c.exit_status) << c.body;
    EXPECT_EQ(run.ran, c.ran) << c.body;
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
