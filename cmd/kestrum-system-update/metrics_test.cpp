#include "cmd/kestrum-system-update/metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "tests/support/run_to_exit.h"
#include "tests/support/temp_dir.h"
#include "util/log/log.h"

namespace {

using cmd::metrics::Ending;
using cmd::metrics::Outcome;
using cmd::metrics::Previous;
using cmd::metrics::Record;
using cmd::metrics::RunState;
using cmd::metrics::Step;
using testsupport::ReadFile;
using testsupport::RunToExit;
using testsupport::TempDir;

// The state of a run at `step`, with what such a run has reported: the
// disable tried from the update on, the update done from the close on.
RunState StateAt(Step step) {
  RunState s;
  s.step = step;
  s.upgraded = step == Step::kCloseWindow || step == Step::kKernelQuery || step == Step::kDiskGuard;
  s.disable_attempted = s.upgraded || step == Step::kUpgrade;
  return s;
}

TEST(MetricsOutcome, EachEndingAtEachStep) {
  RunState differ = StateAt(Step::kDiskGuard);
  differ.kernels_differ = true;
  RunState equal = StateAt(Step::kDiskGuard);
  equal.kernels_differ = false;
  RunState rebooted = differ;
  rebooted.reboot_started = true;
  RunState no_initramfs = differ;
  no_initramfs.initramfs_missing = true;
  RunState upgrade_vetoed = StateAt(Step::kUpgrade);
  upgrade_vetoed.upgrade_vetoed = true;
  RunState reboot_vetoed = differ;
  reboot_vetoed.reboot_vetoed = true;
  RunState unbootable = differ;
  unbootable.reboot_unbootable = true;
  RunState not_started = differ;
  not_started.reboot_not_started = true;
  const struct {
    const char* name;
    RunState state;
    Ending ending;
    int status;
    Outcome want;
  } cases[] = {
      {"fatal in the host checks", StateAt(Step::kPreparation), Ending::kFatal, 1, Outcome::kHostUnfit},
      {"fatal upgrade", StateAt(Step::kUpgrade), Ending::kFatal, 1, Outcome::kFatalAfterDisable},
      {"fatal disk listing", differ, Ending::kFatal, 1, Outcome::kFatalAfterDisable},
      {"disable lock", StateAt(Step::kStarted), Ending::kPlainExit, 0, Outcome::kAgentDisabled},
      {"window not open", StateAt(Step::kWindowQuery), Ending::kPlainExit, 0, Outcome::kWindowNotActive},
      {"window query failed", StateAt(Step::kWindowQuery), Ending::kCleanupExit, 0, Outcome::kApiFailed},
      {"agent busy", StateAt(Step::kAgentWait), Ending::kPlainExit, 0, Outcome::kAgentBusy},
      {"no-op verdict", StateAt(Step::kNoopRun), Ending::kPlainExit, 0, Outcome::kNoopForbids},
      {"upgrade failed", StateAt(Step::kUpgrade), Ending::kCleanupExit, 0, Outcome::kUpgradeFailed},
      {"close failed", StateAt(Step::kCloseWindow), Ending::kCleanupExit, 0, Outcome::kCloseFailed},
      {"running kernel unknown", StateAt(Step::kKernelQuery), Ending::kCleanupExit, 0,
       Outcome::kKernelUnknown},
      {"disk full", differ, Ending::kCleanupExit, 0, Outcome::kDiskFull},
      {"no kernel found", StateAt(Step::kKernelQuery), Ending::kReturn, 0, Outcome::kUpdated},
      {"kernels equal", equal, Ending::kReturn, 0, Outcome::kUpdated},
      {"newer kernel, -no-reboot", differ, Ending::kReturn, 0, Outcome::kRebootSkipped},
      {"newer kernel without its initramfs", no_initramfs, Ending::kReturn, 0, Outcome::kInitramfsMissing},
      {"reboot about to start", differ, Ending::kRebootStart, 0, Outcome::kRebootStarted},
      {"return after the reboot start", rebooted, Ending::kReturn, 0, Outcome::kRebootStarted},
      {"internal error unwinding", StateAt(Step::kNoopRun), Ending::kReturn, 1, Outcome::kInternalError},
      {"internal error after the upgrade", equal, Ending::kReturn, 1, Outcome::kInternalError},
      {"a pre-upgrade hook failed", upgrade_vetoed, Ending::kCleanupExit, 0, Outcome::kUpgradeVetoed},
      {"a pre-reboot hook failed", reboot_vetoed, Ending::kReturn, 0, Outcome::kRebootVetoed},
      {"the kernel that did not boot", unbootable, Ending::kReturn, 0, Outcome::kRebootUnbootable},
      {"the reboot command could not be started", not_started, Ending::kReturn, 0, Outcome::kRebootFailed},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(OutcomeName(cmd::metrics::Decide(c.state, c.ending, c.status)), OutcomeName(c.want))
        << c.name;
  }
}

TEST(MetricsRecord, CarriesOverWhatTheRunDidNotLearn) {
  Previous prev;
  prev.last_success = 1000;
  prev.agent_left_disabled = true;
  prev.reboot_pending = true;
  RunState own_lock = StateAt(Step::kStarted);
  own_lock.disable_lock_ours = true;
  RunState left_disabled = StateAt(Step::kUpgrade);
  left_disabled.agent_disabled_by_run = true;
  RunState reenabled = StateAt(Step::kCloseWindow);
  RunState equal = StateAt(Step::kDiskGuard);
  equal.kernels_differ = false;
  RunState differ = StateAt(Step::kDiskGuard);
  differ.kernels_differ = true;
  RunState no_initramfs = differ;
  no_initramfs.initramfs_missing = true;
  RunState not_started = differ;
  not_started.reboot_not_started = true;
  const struct {
    const char* name;
    RunState state;
    bool running;
    Ending ending;
    std::optional<long long> success;
    bool left_disabled, pending;
  } cases[] = {
      {"running keeps the previous word", StateAt(Step::kPreparation), true, Ending::kReturn, 1000, true,
       true},
      {"host unfit: the agent was not looked at", StateAt(Step::kPreparation), false, Ending::kFatal, 1000,
       true, true},
      {"lock with our reason", own_lock, false, Ending::kPlainExit, 1000, true, true},
      {"lock of an administrator", StateAt(Step::kStarted), false, Ending::kPlainExit, 1000, false, true},
      {"window not open", StateAt(Step::kWindowQuery), false, Ending::kPlainExit, 1000, false, true},
      {"fatal upgrade after the disable", left_disabled, false, Ending::kFatal, 1000, true, true},
      {"close failed: upgraded", reenabled, false, Ending::kCleanupExit, 2000, false, true},
      {"kernels equal", equal, false, Ending::kReturn, 2000, false, false},
      {"newer kernel, no reboot", differ, false, Ending::kReturn, 2000, false, true},
      {"newer kernel, reboot starting", differ, false, Ending::kRebootStart, 2000, false, false},
      {"newer kernel without its initramfs", no_initramfs, false, Ending::kReturn, 2000, false, true},
      {"newer kernel, the reboot could not start", not_started, false, Ending::kReturn, 2000, false, true},
  };
  for (const auto& c : cases) {
    const Record r =
        cmd::metrics::Build(c.state, prev, 1500, c.running ? std::nullopt : std::optional(c.ending),
                            c.ending == Ending::kFatal ? 1 : 0, 2000);
    EXPECT_EQ(r.last_success, c.success) << c.name;
    EXPECT_EQ(r.agent_left_disabled, c.left_disabled) << c.name;
    EXPECT_EQ(r.reboot_pending, c.pending) << c.name;
    EXPECT_EQ(r.start, 1500) << c.name;
    EXPECT_EQ(r.end.has_value(), !c.running) << c.name;
    EXPECT_EQ(r.outcome == Outcome::kRunning, c.running) << c.name;
  }
  // Nothing known before: the first run's file has no success and no flags.
  const Record first =
      cmd::metrics::Build(StateAt(Step::kPreparation), Previous{}, 10, Ending::kFatal, 1, 11);
  EXPECT_FALSE(first.last_success);
  EXPECT_FALSE(first.agent_left_disabled);
  EXPECT_FALSE(first.reboot_pending);
  EXPECT_EQ(first.exit_status, 1);
}

// The boot mismatch and the hooks' results are known only to the runs that
// looked: the others keep the previous file's, stage by stage.
TEST(MetricsFile, BootMismatchAndHookResultsAreCarriedOverStageByStage) {
  Record first;
  first.boot_mismatch = true;
  first.hook_failed = {{"post-reboot", true}, {"pre-upgrade", false}};
  const std::string text = cmd::metrics::Render(first);
  EXPECT_NE(text.find("kestrum_system_update_boot_mismatch 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("kestrum_system_update_last_hook_failed{stage=\"post-reboot\"} 1\n"
                      "kestrum_system_update_last_hook_failed{stage=\"pre-upgrade\"} 0\n"),
            std::string::npos)
      << text;
  const Previous prev =
      cmd::metrics::Parse(text + "kestrum_system_update_last_hook_failed{stage=\"other\"} 1\n");
  EXPECT_EQ(prev.boot_mismatch, true);
  EXPECT_EQ(prev.hook_failed, (std::map<std::string, bool>{{"post-reboot", true}, {"pre-upgrade", false}}));

  RunState s = StateAt(Step::kDiskGuard);
  s.hook_failed = {{"pre-upgrade", true}};
  Record next = cmd::metrics::Build(s, prev, 10, Ending::kReturn, 0, 11);
  EXPECT_TRUE(next.boot_mismatch);
  EXPECT_EQ(next.hook_failed, (std::map<std::string, bool>{{"post-reboot", true}, {"pre-upgrade", true}}));
  s.boot_mismatch = false;
  next = cmd::metrics::Build(s, prev, 10, Ending::kReturn, 0, 11);
  EXPECT_FALSE(next.boot_mismatch);
  // No post-reboot stage owed (no record): the carried failure is 0; one
  // that fails later in the same run (a put-back) is 1 again; a stage that
  // never ran gets no sample from it.
  s.hook_not_owed = {"post-reboot", "pre-reboot"};
  next = cmd::metrics::Build(s, prev, 10, Ending::kReturn, 0, 11);
  EXPECT_EQ(next.hook_failed, (std::map<std::string, bool>{{"post-reboot", false}, {"pre-upgrade", true}}));
  s.hook_failed["post-reboot"] = true;
  next = cmd::metrics::Build(s, prev, 10, Ending::kReturn, 0, 11);
  EXPECT_EQ(next.hook_failed.at("post-reboot"), true);
  // A host that never ran a hook has no such series.
  EXPECT_EQ(cmd::metrics::Render(Record{}).find("last_hook_failed"), std::string::npos);
}

// The boot loader's fallback is known to the run that rebooted into a newer
// kernel: the runs after it keep its word; before the first, no series.
TEST(MetricsFile, TheLastRebootsFallbackIsCarriedOver) {
  EXPECT_EQ(cmd::metrics::Render(Record{}).find("boot_fallback"), std::string::npos);
  for (const bool set : {false, true}) {
    RunState rebooted = StateAt(Step::kDiskGuard);
    rebooted.boot_fallback = set;
    const std::string text =
        cmd::metrics::Render(cmd::metrics::Build(rebooted, Previous{}, 10, Ending::kReturn, 0, 11));
    EXPECT_NE(text.find(std::string("kestrum_system_update_boot_fallback ") + (set ? "1" : "0") + "\n"),
              std::string::npos)
        << text;
    const Previous prev = cmd::metrics::Parse(text);
    EXPECT_EQ(prev.boot_fallback, set);
    const Record next = cmd::metrics::Build(StateAt(Step::kDiskGuard), prev, 20, Ending::kReturn, 0, 21);
    EXPECT_EQ(next.boot_fallback, set) << "a run that did not reboot keeps the last reboot's";
    RunState again = StateAt(Step::kDiskGuard);
    again.boot_fallback = !set;
    EXPECT_EQ(cmd::metrics::Build(again, prev, 20, Ending::kReturn, 0, 21).boot_fallback, !set);
  }
}

TEST(MetricsFile, RendersTheTextFormatAndReadsItBack) {
  Record r;
  r.start = 1797000000;
  r.end = 1797000042;
  r.exit_status = 1;
  r.outcome = Outcome::kFatalAfterDisable;
  r.last_success = 1796990000;
  r.agent_left_disabled = true;
  const std::string text = cmd::metrics::Render(r);
  EXPECT_NE(text.find("\nkestrum_system_update_last_run_start_timestamp_seconds 1797000000\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nkestrum_system_update_last_run_end_timestamp_seconds 1797000042\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nkestrum_system_update_last_run_exit_status 1\n"), std::string::npos);
  EXPECT_NE(text.find("\nkestrum_system_update_last_run_outcome{outcome=\"fatal_agent_disabled\"} 1\n"),
            std::string::npos);
  EXPECT_NE(
      text.find(
          "# TYPE kestrum_system_update_reboot_pending gauge\nkestrum_system_update_reboot_pending 0\n"),
      std::string::npos);
  const Previous p = cmd::metrics::Parse(text);
  EXPECT_EQ(p.last_success, 1796990000);
  EXPECT_EQ(p.agent_left_disabled, true);
  EXPECT_EQ(p.reboot_pending, false);

  Record running;
  running.start = 5;
  const std::string started = cmd::metrics::Render(running);
  EXPECT_EQ(started.find("end_timestamp"), std::string::npos) << started;
  EXPECT_EQ(started.find("exit_status"), std::string::npos) << started;
  EXPECT_EQ(started.find("last_success"), std::string::npos) << started;
  EXPECT_NE(started.find("{outcome=\"running\"} 1\n"), std::string::npos) << started;
  EXPECT_EQ(started.find("refresh"), std::string::npos) << started;
}

TEST(MetricsFile, TheInterruptedRunsCounterIsAlwaysWrittenAndCarriedOver) {
  Previous prev;
  RunState state = StateAt(Step::kWindowQuery);
  // The first run on a host: 0, a counter.
  Record first = cmd::metrics::Build(state, prev, 10, std::nullopt, 0, 11);
  const std::string text = cmd::metrics::Render(first);
  EXPECT_NE(text.find("# TYPE kestrum_system_update_interrupted_runs_total counter\n"
                      "kestrum_system_update_interrupted_runs_total 0\n"),
            std::string::npos)
      << text;
  // The running file is a killed run's when a later run reads it.
  Previous read = cmd::metrics::Parse(text);
  EXPECT_TRUE(read.running);
  EXPECT_EQ(read.interrupted_runs, 0);
  state.interrupted = true;
  const Record next = cmd::metrics::Build(state, read, 20, Ending::kPlainExit, 0, 21);
  EXPECT_EQ(next.interrupted_runs, 1);
  read = cmd::metrics::Parse(cmd::metrics::Render(next));
  EXPECT_FALSE(read.running);
  EXPECT_EQ(read.interrupted_runs, 1);
  // A run that finds nothing interrupted keeps the count, also while running.
  state.interrupted = false;
  EXPECT_EQ(cmd::metrics::Build(state, read, 30, Ending::kPlainExit, 0, 31).interrupted_runs, 1);
  EXPECT_EQ(cmd::metrics::Build(state, read, 30, std::nullopt, 0, 31).interrupted_runs, 1);
  // Only the running outcome's own sample says running.
  EXPECT_FALSE(
      cmd::metrics::Parse("kestrum_system_update_last_run_outcome{outcome=\"running\"} 0\n").running);
  EXPECT_FALSE(
      cmd::metrics::Parse("# kestrum_system_update_last_run_outcome{outcome=\"running\"} 1\n").running);
  EXPECT_EQ(cmd::metrics::Parse("kestrum_system_update_interrupted_runs_total x\n").interrupted_runs,
            std::nullopt);
}

TEST(MetricsFile, RefreshGaugeOnlyWhenTheRunRefreshed) {
  const struct {
    const char* name;
    std::optional<bool> failed;
    std::optional<std::string> sample;
    long long last_refresh_success;
  } cases[] = {
      {"not reached", std::nullopt, std::nullopt, 1000},
      {"succeeded", false, "kestrum_system_update_last_refresh_failed 0", 1500},
      {"failed", true, "kestrum_system_update_last_refresh_failed 1", 1000},
  };
  for (const auto& c : cases) {
    RunState state = StateAt(Step::kCloseWindow);
    state.refresh_failed = c.failed;
    state.refresh_time = 1500;
    // Not carried over: a run that stopped before the refresh knows nothing
    // of it; the last refresh that succeeded is carried over, as the last success.
    Previous prev = cmd::metrics::Parse(
        "kestrum_system_update_last_refresh_failed 1\n"
        "kestrum_system_update_last_refresh_success_timestamp_seconds 1000\n");
    const std::string text =
        cmd::metrics::Render(cmd::metrics::Build(state, prev, 1, Ending::kCleanupExit, 0, 2));
    if (c.sample) {
      EXPECT_NE(text.find("# TYPE kestrum_system_update_last_refresh_failed gauge\n" + *c.sample + "\n"),
                std::string::npos)
          << c.name << "\n"
          << text;
    } else {
      EXPECT_EQ(text.find("refresh_failed"), std::string::npos) << c.name << "\n" << text;
    }
    EXPECT_NE(text.find("# TYPE kestrum_system_update_last_refresh_success_timestamp_seconds gauge\n"
                        "kestrum_system_update_last_refresh_success_timestamp_seconds " +
                        std::to_string(c.last_refresh_success) + "\n"),
              std::string::npos)
        << c.name << "\n"
        << text;
  }
  // Never refreshed: no timestamp.
  EXPECT_EQ(
      cmd::metrics::Render(cmd::metrics::Build(StateAt(Step::kStarted), {}, 1, Ending::kPlainExit, 0, 2))
          .find("refresh"),
      std::string::npos);
}

TEST(MetricsFile, UpgradeWarningGaugeOnlyWhenTheRunCompletedTheUpgrade) {
  const struct {
    const char* name;
    bool upgraded;
    std::optional<bool> warned;
    std::optional<std::string> sample;
  } cases[] = {
      {"upgrade not reached", false, std::nullopt, std::nullopt},
      // A run that stopped after the judge (a fatal line in the final command) did not complete it.
      {"judged, not completed", false, true, std::nullopt},
      {"completed cleanly", true, false, "kestrum_system_update_last_upgrade_warning 0"},
      {"completed with a warning", true, true, "kestrum_system_update_last_upgrade_warning 1"},
  };
  for (const auto& c : cases) {
    RunState state = StateAt(Step::kCloseWindow);
    state.upgraded = c.upgraded;
    state.upgrade_warning = c.warned;
    const std::string text = cmd::metrics::Render(
        cmd::metrics::Build(state, Previous{}, 1, c.upgraded ? Ending::kReturn : Ending::kCleanupExit, 0, 2));
    if (c.sample) {
      EXPECT_NE(text.find("# TYPE kestrum_system_update_last_upgrade_warning gauge\n" + *c.sample + "\n"),
                std::string::npos)
          << c.name << "\n"
          << text;
    } else {
      EXPECT_EQ(text.find("upgrade_warning"), std::string::npos) << c.name << "\n" << text;
    }
  }
}

TEST(MetricsFile, ParseTakesOnlyWellFormedValues) {
  const struct {
    const char* name;
    std::string text;
    std::optional<long long> success;
    std::optional<bool> pending;
  } cases[] = {
      {"empty", "", std::nullopt, std::nullopt},
      {"floats and comments",
       "# kestrum_system_update_reboot_pending 1\nkestrum_system_update_last_success_timestamp_seconds "
       "1.7e9\n"
       "kestrum_system_update_reboot_pending 1\n",
       1700000000, true},
      {"garbage values",
       "kestrum_system_update_last_success_timestamp_seconds abc\nkestrum_system_update_reboot_pending -1\n"
       "kestrum_system_update_last_success_timestamp_seconds_x 5\n",
       std::nullopt, std::nullopt},
      {"no line break at the end", "kestrum_system_update_reboot_pending 0", std::nullopt, false},
      {"too large to be ours", std::string(70000, '#') + "\nkestrum_system_update_reboot_pending 1\n",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const Previous p = cmd::metrics::Parse(c.text);
    EXPECT_EQ(p.last_success, c.success) << c.name;
    EXPECT_EQ(p.reboot_pending, c.pending) << c.name;
  }
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// --- Whole runs' endings, each in a child process -----------------------------

TEST(MetricsRun, EveryEndingWritesItsOutcome) {
  TempDir dir("metrics");
  const std::string path = dir / "ksu.prom";
  const struct {
    const char* name;
    std::function<void()> run;
    int status;
    std::string outcome;
  } cases[] = {
      {"fatal line before the start", [] { util::log::Fatal("NAME env variable not set"); }, 1, "host_unfit"},
      {"fatal line after the disable",
       [] {
         cmd::metrics::Reached(Step::kUpgrade);
         cmd::metrics::AgentDisabled(true);
         util::log::Fatal("signal: killed");
       },
       1, "fatal_agent_disabled"},
      {"plain exit while waiting for the agent",
       [] {
         cmd::metrics::Reached(Step::kAgentWait);
         std::exit(0);
       },
       0, "agent_busy"},
      {"cleanupAndExit in the close",
       [] {
         cmd::metrics::Reached(Step::kCloseWindow);
         cmd::metrics::Finish(Ending::kCleanupExit, 0);
         std::exit(0);
       },
       0, "close_failed"},
      {"a reboot command that could not be started, after the file said it had",
       [&path] {
         cmd::metrics::Upgraded();
         cmd::metrics::KernelsCompared(true);
         cmd::metrics::RebootStarting();
         if (ReadFile(path).find("{outcome=\"updated_reboot_started\"} 1") == std::string::npos) ::_exit(3);
         cmd::metrics::RebootNotStarted();
         cmd::metrics::Finish(Ending::kReturn, 0);
         std::exit(0);
       },
       0, "updated_reboot_failed"},
  };
  for (const auto& c : cases) {
    const auto ended = RunToExit([&] {
      cmd::metrics::Begin(path.c_str());
      c.run();
    });
    EXPECT_EQ(ended.status, c.status) << c.name;
    const std::string text = ReadFile(path);
    EXPECT_NE(text.find("_last_run_outcome{outcome=\"" + c.outcome + "\"} 1\n"), std::string::npos)
        << c.name << "\n"
        << text;
    EXPECT_NE(text.find("_last_run_exit_status " + std::to_string(c.status) + "\n"), std::string::npos)
        << c.name;
    EXPECT_EQ(ended.err.find("metrics"), std::string::npos) << c.name << ": " << ended.err;
  }
  // The fatal case's flag is not carried over by the later runs, which saw the agent enabled.
  EXPECT_NE(ReadFile(path).find("_agent_left_disabled 0\n"), std::string::npos);
}

TEST(MetricsRun, RunningIsWrittenAtTheStartAndTheSuccessCarriedOver) {
  TempDir dir("metrics");
  const std::string old = "kestrum_system_update_last_success_timestamp_seconds 123\n";
  const std::string path = dir.Write("ksu.prom", old);
  const auto ended = RunToExit([&] {
    cmd::metrics::Begin(path.c_str());
    // Not before the run has taken the run lock: the file may be a live run's.
    if (ReadFile(path) != old) ::_exit(42);
    cmd::metrics::Started(true);
    const std::string text = ReadFile(path);
    ::_exit(text.find("{outcome=\"running\"} 1") != std::string::npos &&
                    text.find("_last_success_timestamp_seconds 123\n") != std::string::npos
                ? 40
                : 41);
  });
  EXPECT_EQ(ended.status, 40) << ReadFile(path);
}

// A run that starts as another ends: Begin comes while the other still holds
// the run lock, and the other's last write comes before this run takes it.
// What this run carries over is what the file says when it is first written.
TEST(MetricsRun, ThePreviousFileIsReadAtTheFirstWriteNotAtBegin) {
  const std::string live =
      "kestrum_system_update_last_run_outcome{outcome=\"running\"} 1\n"
      "kestrum_system_update_last_success_timestamp_seconds 100\n"
      "kestrum_system_update_interrupted_runs_total 5\n";
  const std::string ended =
      "kestrum_system_update_last_run_outcome{outcome=\"updated\"} 1\n"
      "kestrum_system_update_last_success_timestamp_seconds 200\n"
      "kestrum_system_update_interrupted_runs_total 2\n"
      "kestrum_system_update_agent_left_disabled 1\n";
  const struct {
    const char* name;
    std::function<void()> first_write;
    int status;
    std::string outcome;
  } cases[] = {
      {"Started under the run lock: the other run ended, nothing interrupted",
       [] {
         cmd::metrics::Started(true);
         ::_exit(0);
       },
       0, "running"},
      {"a fatal line of the root check, before Started",
       [] { util::log::Fatal("exiting, script needs to be run as root, current user is nobody"); }, 1,
       "host_unfit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("metrics");
    const std::string path = dir.Write("ksu.prom", live);
    const auto run = RunToExit([&] {
      cmd::metrics::Begin(path.c_str());
      testsupport::WriteFile(path, ended);
      c.first_write();
    });
    EXPECT_EQ(run.status, c.status);
    const std::string text = ReadFile(path);
    EXPECT_NE(text.find("_last_run_outcome{outcome=\"" + c.outcome + "\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nkestrum_system_update_last_success_timestamp_seconds 200\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\nkestrum_system_update_interrupted_runs_total 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nkestrum_system_update_agent_left_disabled 1\n"), std::string::npos) << text;
  }
}

// The agent's disable lock found at the start is this program's only when its
// message is exactly the program's reason, as the take-over judges it.
TEST(MetricsRun, TheAgentLeftDisabledByThisProgramOnlyWithItsExactMessage) {
  const struct {
    const char* name;
    std::string lock;
    const char* left_disabled;
  } cases[] = {
      {"exactly the reason",
       R"x({"disabled_message":"Puppet has been disabled by the kestrum-system-update script."})x", "1"},
      {"the reason and more",
       R"x({"disabled_message":"Puppet has been disabled by the kestrum-system-update script. (alice)"})x",
       "0"},
      {"the reason after other words",
       R"x({"disabled_message":"alice: Puppet has been disabled by the kestrum-system-update script."})x",
       "0"},
      {"the reason, but not as JSON", "Puppet has been disabled by the kestrum-system-update script.", "0"},
      {"the reason in another field",
       R"x({"disabled_message":"alice","note":"Puppet has been disabled by the kestrum-system-update script."})x",
       "0"},
      {"an administrator's message", R"x({"disabled_message":"kernel work, ask alice"})x", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("metrics");
    const std::string path = dir / "ksu.prom";
    const std::string lock = dir.Write("agent_disabled.lock", c.lock);
    const auto run = RunToExit([&] {
      cmd::metrics::Begin(path.c_str());
      cmd::metrics::Started(true);
      cmd::metrics::Reached(Step::kStarted);
      cmd::metrics::DisableLockFound(lock.c_str());
      std::exit(0);
    });
    EXPECT_EQ(run.status, 0);
    const std::string text = ReadFile(path);
    EXPECT_NE(text.find("_last_run_outcome{outcome=\"agent_disabled\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("\nkestrum_system_update_agent_left_disabled ") + c.left_disabled + "\n"),
              std::string::npos)
        << text;
  }
}

TEST(MetricsRun, APreviousFileThatIsNoRegularFileIsNotRead) {
  TempDir dir("metrics");
  const std::string fifo = dir / "fifo.prom";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Reading the FIFO would block the run; it is replaced instead.
  const auto ended = RunToExit([&] {
    cmd::metrics::Begin(fifo.c_str());
    cmd::metrics::Started(true);
    ::_exit(40);
  });
  EXPECT_EQ(ended.status, 40);
  EXPECT_EQ(ModeOf(fifo), S_IFREG | 0644);
  EXPECT_NE(ReadFile(fifo).find("{outcome=\"running\"} 1"), std::string::npos);
}

TEST(MetricsRun, UnsetOrEmptyWritesNothingAndFailuresLogOneLine) {
  TempDir dir("metrics");
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    const auto ended = RunToExit([&] {
      cmd::metrics::Begin(value);
      cmd::metrics::Reached(Step::kStarted);
      std::exit(0);
    });
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.err, "");
  }
  const std::string bad = dir / "missing/ksu.prom";
  const auto ended = RunToExit([&] {
    cmd::metrics::Begin(bad.c_str());
    cmd::metrics::Reached(Step::kWindowQuery);
    std::exit(0);
  });
  EXPECT_EQ(ended.status, 0);
  const std::vector<std::string> lines = testsupport::Messages(ended.err);
  ASSERT_EQ(lines.size(), 1u) << ended.err;
  // The component that is not there.
  EXPECT_EQ(lines[0], "Failed to write metrics file " + bad + ": open " + dir.path() +
                          "/missing: no such file or directory");
}

}  // namespace

namespace {

// The patch-state part of a file: every line from the first of its series on, but build_info's.
std::string PatchLines(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("updates_pending") != std::string::npos ||
        line.find("reboot_required") != std::string::npos || line.find("stale_") != std::string::npos ||
        line.find("last_assessment") != std::string::npos)
      out += line + "\n";
  }
  return out;
}

TEST(MetricsFile, PatchStateIsWrittenByTheRunThatMeasuredItAndCarriedOverByTheOthers) {
  RunState measured = StateAt(Step::kDiskGuard);
  cmd::metrics::Assessment a;
  a.pending = 2;
  a.pending_held = 1;
  a.reboot_required = true;
  a.stale_processes = 3;
  a.stale_units = {"a\"b\\c.service", "nginx.service", std::string("bad\xff.service"),
                   std::string(248, 'x') + ".service", std::string(249, 'y') + ".service"};
  a.time = 1797000100;
  measured.assessment = a;
  const std::string text = cmd::metrics::Render(cmd::metrics::Build(measured, {}, 1, Ending::kReturn, 0, 2));
  const std::string want =
      "# HELP kestrum_system_update_updates_pending Package updates still pending after the last completed "
      "upgrade.\n"
      "# TYPE kestrum_system_update_updates_pending gauge\n"
      "kestrum_system_update_updates_pending 2\n"
      "# HELP kestrum_system_update_updates_pending_by_reason The pending package updates by why they are "
      "pending: held by the operator (a hold, lock, exclude or versionlock), phased (deferred by apt's "
      "phasing), other.\n"
      "# TYPE kestrum_system_update_updates_pending_by_reason gauge\n"
      "kestrum_system_update_updates_pending_by_reason{reason=\"held\"} 1\n"
      "kestrum_system_update_updates_pending_by_reason{reason=\"phased\"} 0\n"
      "kestrum_system_update_updates_pending_by_reason{reason=\"other\"} 1\n"
      "# HELP kestrum_system_update_reboot_required 1 when the distribution asked for a reboot after the "
      "last "
      "completed upgrade.\n"
      "# TYPE kestrum_system_update_reboot_required gauge\n"
      "kestrum_system_update_reboot_required 1\n"
      "# HELP kestrum_system_update_stale_processes Processes using files replaced by the last completed "
      "upgrade.\n"
      "# TYPE kestrum_system_update_stale_processes gauge\n"
      "kestrum_system_update_stale_processes 3\n"
      "# HELP kestrum_system_update_stale_service 1 for each service whose processes use files replaced by "
      "the "
      "upgrade.\n"
      "# TYPE kestrum_system_update_stale_service gauge\n"
      "kestrum_system_update_stale_service{unit=\"a\\\"b\\\\c.service\"} 1\n"
      "kestrum_system_update_stale_service{unit=\"nginx.service\"} 1\n"
      "kestrum_system_update_stale_service{unit=\"" +
      std::string(248, 'x') +
      ".service\"} 1\n"
      "# HELP kestrum_system_update_last_assessment_timestamp_seconds When the patch state was measured "
      "(after "
      "the last completed upgrade), in seconds since the epoch.\n"
      "# TYPE kestrum_system_update_last_assessment_timestamp_seconds gauge\n"
      "kestrum_system_update_last_assessment_timestamp_seconds 1797000100\n";
  EXPECT_EQ(PatchLines(text), want);
  EXPECT_NE(text.find("\nkestrum_system_update_build_info{version=\"" KESTRUM_VERSION "\"} 1\n"),
            std::string::npos)
      << text;

  // Every run that does not measure carries the lines over as they were, the
  // running file too; one that measures replaces them.
  const Previous prev = cmd::metrics::Parse(text + "kestrum_system_update_stale_processes{x=\"1\"} junk\n");
  for (const Step step : {Step::kStarted, Step::kWindowQuery, Step::kUpgrade}) {
    const std::string later =
        cmd::metrics::Render(cmd::metrics::Build(StateAt(step), prev, 5, Ending::kPlainExit, 0, 6));
    EXPECT_EQ(PatchLines(later), want) << later;
    EXPECT_NE(later.find(want), std::string::npos) << later;
  }
  EXPECT_EQ(PatchLines(cmd::metrics::Render(
                cmd::metrics::Build(StateAt(Step::kStarted), prev, 5, std::nullopt, 0, 6))),
            want);
  RunState again = StateAt(Step::kDiskGuard);
  again.assessment = cmd::metrics::Assessment{};
  again.assessment->time = 7;
  const std::string fresh =
      PatchLines(cmd::metrics::Render(cmd::metrics::Build(again, prev, 5, Ending::kReturn, 0, 8)));
  EXPECT_EQ(
      fresh,
      "# HELP kestrum_system_update_stale_processes Processes using files replaced by the last completed "
      "upgrade.\n"
      "# TYPE kestrum_system_update_stale_processes gauge\n"
      "kestrum_system_update_stale_processes 0\n"
      "# HELP kestrum_system_update_last_assessment_timestamp_seconds When the patch state was measured "
      "(after the last completed upgrade), in seconds since the epoch.\n"
      "# TYPE kestrum_system_update_last_assessment_timestamp_seconds gauge\n"
      "kestrum_system_update_last_assessment_timestamp_seconds 7\n");
  // No previous patch state: none written.
  EXPECT_EQ(PatchLines(cmd::metrics::Render(
                cmd::metrics::Build(StateAt(Step::kStarted), {}, 5, Ending::kPlainExit, 0, 6))),
            "");
}

TEST(MetricsOutcome, ARebootForTheDistributionIsARebootOfTheKernel) {
  RunState s = StateAt(Step::kDiskGuard);
  s.kernels_differ = false;
  s.distribution_reboot = true;
  EXPECT_EQ(cmd::metrics::Decide(s, Ending::kReturn, 0), Outcome::kRebootSkipped);
  EXPECT_EQ(cmd::metrics::Decide(s, Ending::kRebootStart, 0), Outcome::kRebootStarted);
  s.reboot_started = true;
  EXPECT_EQ(cmd::metrics::Decide(s, Ending::kReturn, 0), Outcome::kRebootStarted);
  // The kernel's pending reboot stays the kernel's.
  s.reboot_started = false;
  EXPECT_FALSE(cmd::metrics::Build(s, {}, 1, Ending::kReturn, 0, 2).reboot_pending);
}

}  // namespace
