/*
 * Tests the agent functions against a FakeRunner that answers each command line with a scripted
 * Reply and records the lines it was given. Standard output and standard error are captured to
 * check what is drained, copied and logged. The AgentLock fixture builds a temporary directory
 * holding a lock path and a fake /proc of comm and cmdline files, so lock checks run without real
 * processes. Waits are given counting pause lambdas instead of sleeping. The give-up path is
 * checked in a death test because it exits the process.
 */
#include "pkg/puppet/puppet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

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
using namespace std::string_literals;

using testsupport::Exits;
using testsupport::NotFound;
using testsupport::Reply;
using testsupport::Signalled;
using testsupport::Succeeds;

class PuppetAgent : public ::testing::Test {
 protected:
  // Each test scripts answers through runner_ and reads back the command lines it recorded.
  testsupport::FakeRunner runner_;
};

TEST_F(PuppetAgent, EnableAndDisableReportEveryKindOfFailure) {
  // One success and three kinds of failure (non-zero exit, signal, program not found); every
  // failure must make both calls return false.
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
    // The new answer replaces the previous case's. It captures c by reference, which stays valid
    // for the loop body.
    runner_.Answer([&](const std::string&) { return c.reply; });
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(puppet::EnablePuppetAgent(), c.ok) << c.reply.outcome.error;
    EXPECT_EQ(puppet::DisablePuppetAgent("why"), c.ok) << c.reply.outcome.error;
    // Even the "noise\n" the fake agent prints must not appear, because enable and disable drain
    // their output.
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
  // The disable call must be recorded before the enable call, in the order they were made.
  ASSERT_THAT(calls, ElementsAre(::testing::StartsWith("puppet agent --disable "), "puppet agent --enable"));
  // Re-splitting the recorded line into words checks that the quoting keeps the whole reason,
  // spaces included, as the fourth word.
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
    // Cleared so each case expects exactly one recorded call.
    runner_.ClearCalls();
    runner_.Answer([&](const std::string&) { return c.reply; });
    CaptureStdout();
    CaptureStderr();
    const puppet::AgentRun run = puppet::RunPuppetAgent("noop");
    const std::string err = GetCapturedStderr();
    // The agent's output must be copied unchanged, including the partial output of a signalled
    // run.
    EXPECT_EQ(GetCapturedStdout(), c.reply.stream) << c.reply.outcome.error;
    EXPECT_EQ(Messages(err), c.lines) << c.reply.outcome.error;
    EXPECT_EQ(run.exit_status, c.exit_status) << c.reply.outcome.error;
    EXPECT_EQ(run.ran, c.ran) << c.reply.outcome.error;
    EXPECT_THAT(runner_.Calls(), ElementsAre("puppet agent -t --noop --detailed-exitcodes"));
  }
}

class AgentLock : public ::testing::Test {
 protected:
  // A process of the fake /proc: its command name and its arguments (NUL-separated).
  void Process(long pid, const std::string& comm, const std::string& cmdline) {
    // The mkdir result is ignored, so a process can be written again over an existing directory,
    // as the wait test does for 1234.
    const std::string dir = proc_ + "/" + std::to_string(pid);
    ::mkdir(dir.c_str(), 0755);
    // comm is written with a line end, as /proc/PID/comm reads.
    testsupport::WriteFile(dir + "/comm", comm + "\n");
    testsupport::WriteFile(dir + "/cmdline", cmdline);
  }

  testsupport::TempDir dir_{"lock"};
  const std::string lock_ = dir_ / "agent_catalog_run.lock";
  const std::string proc_ = dir_ / "proc";
  void SetUp() override {
    ::mkdir(proc_.c_str(), 0755);
    // Pid 1234 is an agent by its command name. The s suffix keeps the embedded NULs inside the
    // std::string.
    Process(1234, "puppet", "/usr/bin/ruby\0/usr/bin/puppet\0agent\0"s);
  }
};

TEST_F(AgentLock, RunningUnlessTheLockIsPlainlyMissing) {
  // No lock file yet: the plainly missing case, not running.
  EXPECT_FALSE(puppet::isPuppetAgentRunning(lock_, proc_));
  std::ofstream(lock_) << "1234";
  EXPECT_TRUE(puppet::isPuppetAgentRunning(lock_, proc_));
  // A status query that fails for another reason counts as a run in progress.
  EXPECT_TRUE(puppet::isPuppetAgentRunning(lock_ + "/not-a-dir", proc_));
  ::symlink((dir_ / "loop").c_str(), (dir_ / "loop").c_str());
  // A symlink to itself makes stat fail with ELOOP.
  EXPECT_TRUE(puppet::isPuppetAgentRunning(dir_ / "loop", proc_));
  // So does a lock that is there but cannot be read as a pid file: a directory, a FIFO.
  ::mkdir((dir_ / "dir.lock").c_str(), 0755);
  // A directory and a FIFO both pass stat but cannot be read as a small file, so both count as
  // running.
  EXPECT_TRUE(puppet::isPuppetAgentRunning(dir_ / "dir.lock", proc_));
  ::mkfifo((dir_ / "fifo.lock").c_str(), 0644);
  EXPECT_TRUE(puppet::isPuppetAgentRunning(dir_ / "fifo.lock", proc_));
}

TEST_F(AgentLock, ALockOfADeadAgentOrOfAnotherProgramIsStale) {
  Process(2001, "puppet-agent", "");
  Process(2002, "ruby", "ruby\0/opt/puppetlabs/puppet/bin/puppet\0agent\0"s);
  Process(2003, "ruby2.7", "ruby2.7\0/usr/bin/puppet\0"s);
  Process(2004, "ruby", "ruby\0/usr/bin/rake\0"s);
  Process(2005, "sshd", "sshd: puppet [priv]\0"s);
  Process(2006, "mypuppet", "");
  Process(2007, "puppetd", "");
  // One decimal pid with surrounding whitespace is accepted, as in " 2001 " and "1234\n". Any
  // other text, and any pid missing from the fake /proc, makes the lock stale.
  const struct {
    const char* text;
    bool running;
  } cases[] = {
      {"1234", true},          // the agent's own program
      {"1234\n", true},        // with a line end
      {" 2001 ", true},        // puppet-*
      {"2002", true},          // ruby running puppet
      {"2003", true},          // a versioned ruby running puppet
      {"2004", false},         // ruby running something else
      {"2005", false},         // puppet in the arguments, but not ruby
      {"2006", false},         // a name that only ends in puppet
      {"2007", false},         // nor one that only starts with it
      {"3000", false},         // no such process: a power cut during an agent run
      {"", false},             // no number at all
      {"abc", false},          // not a number
      {"12 34", false},        // two
      {"-1234", false},        // negative
      {"0", false},            // no process is 0
      {"99999999999", false},  // beyond any process id
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("lock text '") + c.text + "'");
    testsupport::WriteFile(lock_, c.text);
    EXPECT_EQ(puppet::isPuppetAgentRunning(lock_, proc_), c.running);
    // A stale lock is Puppet's to remove, not ours.
    struct stat st {};
    // After each check the lock must still exist: a stale lock is reported, never removed.
    EXPECT_EQ(::stat(lock_.c_str(), &st), 0);
  }
}

TEST_F(AgentLock, TheDisableLockSaysWhoDisabledTheAgent) {
  const std::string reason = "Puppet has been disabled by the kestrum-system-update script.";
  const std::string lock = dir_ / "agent_disabled.lock";
  // Only a JSON object whose disabled_message is a string yields a message. An empty string comes
  // back as empty text, not none.
  const struct {
    const char* text;
    std::optional<std::string> message;
  } cases[] = {
      {R"({"disabled_message":"Puppet has been disabled by the kestrum-system-update script."})", reason},
      {R"({ "disabled_message" : "maintenance by alice" })", "maintenance by alice"},
      {R"({"disabled_message":""})", ""},
      {"{}", std::nullopt},
      {R"({"disabled_message":42})", std::nullopt},
      {R"(["disabled_message"])", std::nullopt},
      {"Puppet has been disabled by the kestrum-system-update script.", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testsupport::WriteFile(lock, c.text);
    EXPECT_EQ(puppet::DisabledMessage(lock), c.message);
  }
  // A missing file and an unreadable FIFO both give none.
  EXPECT_EQ(puppet::DisabledMessage(dir_ / "missing.lock"), std::nullopt);
  ::mkfifo((dir_ / "fifo.lock").c_str(), 0644);
  EXPECT_EQ(puppet::DisabledMessage(dir_ / "fifo.lock"), std::nullopt);
}

TEST_F(AgentLock, WaitReturnsAtOnceWithoutALock) {
  int pauses = 0;
  CaptureStderr();
  // The pause only counts, so a wait that looked twice would show a pause here.
  puppet::WaitForPuppetAgent(lock_, proc_, [&](int) { ++pauses; });
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(pauses, 0);
}

TEST_F(AgentLock, WaitReturnsAtOnceForAStaleLock) {
  // Pid 3000 has no entry in the fake /proc, so the lock is stale and the wait returns silently.
  std::ofstream(lock_) << "3000";
  int pauses = 0;
  CaptureStderr();
  puppet::WaitForPuppetAgent(lock_, proc_, [&](int) { ++pauses; });
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(pauses, 0);
}

TEST_F(AgentLock, WaitEndsAtTheNextLookOnceTheLockGoes) {
  const struct {
    const char* name;
    // Both ways a run can end: the lock is deleted, or its process vanishes while the lock stays.
    std::function<void()> end;
  } cases[] = {
      {"the agent removes its lock", [this] { ::unlink(lock_.c_str()); }},
      {"the agent dies and leaves it", [this] { testsupport::RemoveTree(proc_ + "/1234"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again each case because the second case removes the process directory.
    Process(1234, "puppet", "");
    std::ofstream(lock_) << "1234";
    int pauses = 0;
    // The run ends during the third pause, so the fourth look finds none and exactly 3 pauses
    // happen.
    puppet::WaitForPuppetAgent(lock_, proc_, [&](int seconds) {
      EXPECT_EQ(seconds, 5);
      if (++pauses == 3) c.end();
    });
    EXPECT_EQ(pauses, 3);
  }
}

TEST_F(AgentLock, WaitGivesUpAfter121LooksOver600Seconds) {
  // The lock names the live agent 1234, so every look sees a run.
  std::ofstream(lock_) << "1234";
  // Each pause writes one "p"; 120 pauses of 5 s lie between the 121 looks.
  EXPECT_EXIT(puppet::WaitForPuppetAgent(lock_, proc_, [](int) { (void)!::write(2, "p", 1); }),
              ::testing::ExitedWithCode(0),
              "^p{120}[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Puppet is running, aborting\n$");
  // The same for a lock whose status cannot be queried.
  EXPECT_EXIT(puppet::WaitForPuppetAgent(lock_ + "/x", proc_, [](int) { (void)!::write(2, "p", 1); }),
              ::testing::ExitedWithCode(0), "^p{120}[^p]+ Puppet is running, aborting\n$");
}

}  // namespace
