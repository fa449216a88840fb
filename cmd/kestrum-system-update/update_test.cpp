#include "cmd/kestrum-system-update/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_runner.h"
#include "tests/support/live_process.h"
#include "tests/support/run_to_exit.h"
#include "tests/support/temp_dir.h"
#include "util/exec/runner.h"

namespace {

// The Debian upgrade as the host sees it: new packages that upgrades need
// are installed, changed configuration files are kept without a prompt,
// dpkg's locks are waited for.
const std::string kDebianUpgrade =
    "apt-get upgrade -y --with-new-pkgs -o Dpkg::Options::=--force-confdef -o "
    "Dpkg::Options::=--force-confold -o DPkg::Lock::Timeout=600";
const std::string kDpkgRepair = "dpkg --configure -a --force-confdef --force-confold";
// What each command of the two families sees of the environment.
const std::string kDebianEnv = " DEBIAN_FRONTEND=noninteractive ZYPP_LOCK_TIMEOUT unset";
const std::string kSUSEEnv = " DEBIAN_FRONTEND unset ZYPP_LOCK_TIMEOUT=600";
const std::string kNoEnv = " DEBIAN_FRONTEND unset ZYPP_LOCK_TIMEOUT unset";

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testsupport::Exits;
using testsupport::Messages;
using testsupport::NotFound;
using testsupport::Reply;
using testsupport::RunToExit;
using testsupport::Signalled;
using testsupport::Succeeds;

bool IsUpgrade(const std::string& line) { return line.find(" -y") != std::string::npos; }
bool IsRepair(const std::string& line) { return line.rfind("dpkg ", 0) == 0; }

// The update with no package manager's lock to wait for: none of the
// machine's own is looked at, and a pause ends the child (status 5).
void UpdateSystem(const std::string& id) {
  cmd::UpdateSystem(id, cmd::PackageLocks{}, [](int) { std::_Exit(5); });
}

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    Unset();
    // Every upgrade and the repair write a line; the other commands write one that is drained.
    runner_.Answer([](const std::string& line) {
      return Succeeds(IsUpgrade(line) ? "upgrading\n" : IsRepair(line) ? "configuring\n" : "refreshing\n");
    });
  }
  void TearDown() override { Unset(); }
  static void Unset() {
    ::unsetenv("DEBIAN_FRONTEND");
    ::unsetenv("ZYPP_LOCK_TIMEOUT");
  }

  // Records each call with the variables the routines set as the command would see them.
  testsupport::FakeRunner runner_{{"DEBIAN_FRONTEND", "ZYPP_LOCK_TIMEOUT"}};
};

TEST_F(Update, EachFamilyRunsItsCommandsInOrder) {
  const std::vector<std::string> debian = {kDpkgRepair + kDebianEnv, "apt-get update" + kDebianEnv,
                                           kDebianUpgrade + kDebianEnv, "apt-get autoremove -y" + kDebianEnv};
  const std::vector<std::string> redhat = {"yum repolist --setopt=exit_on_lock=True" + kNoEnv,
                                           "yum update -y --setopt=exit_on_lock=True" + kNoEnv};
  const struct {
    std::string id;
    std::string start_line;
    std::vector<std::string> calls;
    std::string out;  // the repair's output and the upgrade's: the others are drained
  } cases[] = {
      {"debian", "Running apt update/upgrade/autoremove", debian, "configuring\nupgrading\n"},
      {"ubuntu", "Running apt update/upgrade/autoremove", debian, "configuring\nupgrading\n"},
      {"sles",
       "Running zypper refresh/update",
       {"zypper refresh" + kSUSEEnv, "zypper update -y" + kSUSEEnv},
       "upgrading\n"},
      {"rhel", "Running yum repolist/update", redhat, "upgrading\n"},
      {"centos", "Running yum repolist/update", redhat, "upgrading\n"},
  };
  for (const auto& c : cases) {
    runner_.ClearCalls();
    const auto ended = RunToExit([&] {
      UpdateSystem(c.id);
      // The variables stay for the rest of the process.
      const bool debian_family = c.id == "debian" || c.id == "ubuntu";
      const char* df = std::getenv("DEBIAN_FRONTEND");
      const char* zypp = std::getenv("ZYPP_LOCK_TIMEOUT");
      if (debian_family != (df && std::string(df) == "noninteractive")) std::_Exit(3);
      if ((c.id == "sles") != (zypp && std::string(zypp) == "600")) std::_Exit(4);
    });
    EXPECT_EQ(ended.status, testsupport::kReturned) << c.id;
    EXPECT_THAT(Messages(ended.err), ElementsAre(c.start_line)) << c.id;
    EXPECT_EQ(ended.out, c.out) << c.id;
    EXPECT_THAT(runner_.Calls(), ElementsAreArray(c.calls)) << c.id;
  }
}

TEST_F(Update, RepairRefreshAndFinalCommandFailuresAreIgnored) {
  for (const Reply& failure : {Exits(100), Signalled("killed"), NotFound("apt-get")}) {
    runner_.ClearCalls();
    runner_.Answer([&](const std::string& line) { return IsUpgrade(line) ? Succeeds() : failure; });
    const auto ended = RunToExit([] { UpdateSystem("debian"); });
    EXPECT_EQ(ended.status, testsupport::kReturned) << failure.outcome.error;
    EXPECT_EQ(runner_.Calls().size(), 4u) << failure.outcome.error;
    // The repair's stream is copied, whatever its outcome; the refresh's is drained.
    EXPECT_EQ(ended.out, failure.stream) << failure.outcome.error;

    runner_.ClearCalls();
    const auto suse = RunToExit([] { UpdateSystem("sles"); });
    EXPECT_EQ(suse.status, testsupport::kReturned) << failure.outcome.error;
    EXPECT_EQ(runner_.Calls().size(), 2u) << failure.outcome.error;
  }
}

// The refresh is judged by its status and by its words: a failed one is
// logged once, right after it, and the run goes on to the upgrade.
TEST_F(Update, AFailedRefreshIsLoggedAndTheUpgradeStillRuns) {
  const std::string apt_down =
      "Err:2 http://127.0.0.1:9 stable InRelease\n"
      "  Could not connect to 127.0.0.1:9 (127.0.0.1). - connect (111: Connection refused)\n"
      "W: Failed to fetch http://127.0.0.1:9/dists/stable/InRelease  Could not connect to 127.0.0.1:9\n"
      "W: Some index files failed to download. They have been ignored, or old ones used instead.\n";
  const struct {
    std::string id;
    std::string version_id;
    std::string refresh;
    Reply reply;
    std::vector<std::string> log;
  } cases[] = {
      {"debian",
       "11",
       "apt-get update",
       Succeeds(apt_down),
       {"Running apt update/upgrade/autoremove",
        "The package lists could not be refreshed: apt-get could not read 1 repositories: "
        "http://127.0.0.1:9 stable InRelease"}},
      {"ubuntu",
       "22.04",
       "apt-get update",
       Succeeds("W: Target Packages (main/binary-amd64/Packages) is configured multiple times in "
                "/etc/apt/sources.list:1 and /etc/apt/sources.list:2\n"),
       {"Running apt update/upgrade/autoremove"}},
      {"rhel",
       "8.9",
       "yum makecache --refresh --setopt=exit_on_lock=True",
       Succeeds("Error: Failed to download metadata for repo 'down'\nIgnoring repositories: down\n"),
       {"Running yum repolist/update",
        "The package lists could not be refreshed: yum could not read 1 "
        "repositories: down"}},
      {"rhel",
       "9.3",
       "yum makecache --refresh --setopt=exit_on_lock=True",
       Exits(1, "Error: oops\n"),
       {"Running yum repolist/update", "The package lists could not be refreshed: yum exited with status 1"}},
      {"centos",
       "7",
       "yum repolist --setopt=exit_on_lock=True",
       Succeeds("failure: repodata/repomd.xml from down: [Errno 256] No more mirrors to try.\n"),
       {"Running yum repolist/update",
        "The package lists could not be refreshed: yum could not read 1 "
        "repositories: down"}},
      {"sles",
       "15.5",
       "zypper refresh",
       Exits(106),
       {"Running zypper refresh/update",
        "The package lists could not be refreshed: zypper exited with status 106"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.version_id);
    ::setenv("VERSION_ID", c.version_id.c_str(), 1);
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    testsupport::FakeRunner runner({"LC_ALL", "LANGUAGE"});
    runner.Answer([&](const std::string& line) {
      return line == c.refresh ? c.reply : Succeeds(IsUpgrade(line) ? "upgrading\n" : "");
    });
    const auto ended = RunToExit([&] { UpdateSystem(c.id); });
    EXPECT_EQ(ended.status, testsupport::kReturned);
    EXPECT_THAT(Messages(ended.err), ElementsAreArray(c.log));
    // The refresh's words are read untranslated; the other commands keep the process's locale.
    const std::vector<std::string> calls = runner.Calls();
    ASSERT_GE(calls.size(), 2u);
    const size_t refresh = c.id == "debian" || c.id == "ubuntu" ? 1 : 0;
    EXPECT_EQ(calls[refresh], c.refresh + " LC_ALL=C LANGUAGE unset");
    EXPECT_THAT(calls[refresh + 1], ::testing::EndsWith(" LC_ALL=de_DE.UTF-8 LANGUAGE unset"));
    EXPECT_TRUE(IsUpgrade(calls[refresh + 1]));
    // The refresh's output is not shown.
    EXPECT_EQ(ended.out, "upgrading\n");
  }
  ::unsetenv("VERSION_ID");
  ::unsetenv("LC_ALL");
}

TEST_F(Update, NonZeroUpgradeStatusStopsWithTheAgentEnabled) {
  const struct {
    std::string id, failure_line, frontend;
  } cases[] = {
      {"ubuntu", "exiting, apt update failed", kDebianEnv},
      {"sles", "exiting, suse update failed", kSUSEEnv},
      {"rhel", "exiting, yum update failed", kNoEnv},
  };
  runner_.Answer([](const std::string& line) {
    return IsUpgrade(line) ? Exits(100, "failing\n") : Succeeds(IsRepair(line) ? "configuring\n" : "");
  });
  for (const auto& c : cases) {
    runner_.ClearCalls();
    const auto ended = RunToExit([&] { UpdateSystem(c.id); });
    EXPECT_EQ(ended.status, 0) << c.id;
    EXPECT_EQ(ended.out, c.id == "ubuntu" ? "configuring\nfailing\n" : "failing\n") << c.id;
    EXPECT_THAT(Messages(ended.err),
                ElementsAre(::testing::StartsWith("Running"), c.failure_line, "Successfully Enabled Puppet",
                            "Ending Kestrum System Update Script"))
        << c.id;
    const auto calls = runner_.Calls();
    EXPECT_EQ(calls.back(), "puppet agent --enable" + c.frontend) << c.id;
    EXPECT_EQ(calls.size(), c.id == "ubuntu" ? 4u : 3u) << c.id;  // and for apt no autoremove
  }
}

TEST_F(Update, UpgradeThatCannotRunIsFatalAndLeavesTheAgentDisabled) {
  const struct {
    std::string id;
    Reply upgrade;
    std::string fatal_line;
  } cases[] = {
      {"centos", Signalled("terminated", "partial"), "signal: terminated"},
      {"sles", NotFound("zypper"), "exec: \"zypper\": executable file not found in $PATH"},
      {"debian",
       Reply{{util::exec::Failure::kOutput, "write standard output: no space left on device", 0}, ""},
       "write standard output: no space left on device"},
  };
  for (const auto& c : cases) {
    runner_.ClearCalls();
    runner_.Answer([&](const std::string& line) { return IsUpgrade(line) ? c.upgrade : Succeeds(); });
    const auto ended = RunToExit([&] { UpdateSystem(c.id); });
    EXPECT_EQ(ended.status, 1) << c.id;
    EXPECT_EQ(ended.out, c.upgrade.stream) << c.id;
    EXPECT_THAT(Messages(ended.err), ElementsAre(::testing::StartsWith("Running"), c.fatal_line)) << c.id;
    const auto calls = runner_.Calls();
    EXPECT_EQ(calls.size(), c.id == "debian" ? 3u : 2u) << c.id;  // no final command, no agent command
    EXPECT_TRUE(!calls.empty() && IsUpgrade(calls.back())) << c.id;
  }
}

TEST_F(Update, UnknownIdentifierStopsWithTheAgentEnabled) {
  for (const char* id : {"Ubuntu", "centos ", "", "fedora"}) {
    runner_.ClearCalls();
    const auto ended = RunToExit([&] { UpdateSystem(id); });
    EXPECT_EQ(ended.status, 0) << id;
    EXPECT_THAT(Messages(ended.err), ElementsAre("Unknown distribution", "Successfully Enabled Puppet",
                                                 "Ending Kestrum System Update Script"))
        << id;
    EXPECT_THAT(runner_.Calls(), ElementsAre("puppet agent --enable" + kNoEnv)) << id;
  }
}

TEST_F(Update, ZypperDoneButStatusesAreACompletedUpgrade) {
  const struct {
    std::string id;
    int status;
    std::vector<std::string> log;  // after the start line
    int ended;                     // kReturned: the run goes on
  } cases[] = {
      {"sles", 106, {"suse update completed, but some repositories were skipped"}, testsupport::kReturned},
      {"sles", 107, {"suse update completed, but a package script failed"}, testsupport::kReturned},
      // Every other status stays a failed upgrade, as do 106 and 107 of the other families.
      {"sles",
       104,
       {"exiting, suse update failed", "Successfully Enabled Puppet", "Ending Kestrum System Update Script"},
       0},
      {"sles",
       105,
       {"exiting, suse update failed", "Successfully Enabled Puppet", "Ending Kestrum System Update Script"},
       0},
      {"sles",
       108,
       {"exiting, suse update failed", "Successfully Enabled Puppet", "Ending Kestrum System Update Script"},
       0},
      {"rhel",
       106,
       {"exiting, yum update failed", "Successfully Enabled Puppet", "Ending Kestrum System Update Script"},
       0},
      {"debian",
       107,
       {"exiting, apt update failed", "Successfully Enabled Puppet", "Ending Kestrum System Update Script"},
       0},
  };
  for (const auto& c : cases) {
    const std::string label = c.id + " " + std::to_string(c.status);
    runner_.ClearCalls();
    runner_.Answer([&](const std::string& line) {
      return IsUpgrade(line) ? Exits(c.status, "upgrading\n") : Succeeds();
    });
    const auto ended = RunToExit([&] { UpdateSystem(c.id); });
    EXPECT_EQ(ended.status, c.ended) << label;
    EXPECT_EQ(ended.out, "upgrading\n") << label;
    std::vector<std::string> log = Messages(ended.err);
    ASSERT_FALSE(log.empty()) << label;
    log.erase(log.begin());
    EXPECT_EQ(log, c.log) << label;
  }
}

// Each family waits for its own package manager's locks only, after its
// start line and environment and before its first command.
TEST_F(Update, EachFamilyWaitsForItsOwnLocksFirst) {
  testsupport::TempDir dir("update");
  const std::string fcntl_lock = dir / "lock-frontend";
  const std::string pid_file = dir / "rpmdb_lock.pid";
  cmd::PackageLocks locks;
  locks.debian = {{pkglock::Kind::kFcntl, fcntl_lock}};
  locks.red_hat = {{pkglock::Kind::kPidFile, pid_file}};
  const struct {
    std::string id;
    size_t commands;  // that the family runs
    int pauses;       // until the holder lets go (0: no wait)
  } cases[] = {{"ubuntu", 4, 2}, {"centos", 2, 2}, {"sles", 2, 0}};
  for (const auto& c : cases) {
    runner_.ClearCalls();
    std::optional<testsupport::LiveProcess> apt, dnf;
    apt.emplace("unattended-upgrade", fcntl_lock);
    dnf.emplace("dnf");
    testsupport::WriteFile(pid_file, std::to_string(dnf->Pid()));
    const pid_t holder = c.id == "centos" ? dnf->Pid() : apt->Pid();
    const auto ended = RunToExit([&] {
      int pauses = 0;
      cmd::UpdateSystem(c.id, locks, [&](int seconds) {
        if (seconds != 5 || !runner_.Calls().empty()) std::_Exit(6);
        if (++pauses < c.pauses) return;
        // The holder ends: its fcntl lock goes with it; the pid file is removed.
        ::kill(holder, SIGKILL);
        ::unlink(pid_file.c_str());
        for (int i = 0; i < 500 && holder == apt->Pid() && pkglock::FcntlHolder(fcntl_lock); ++i)
          ::usleep(10000);
      });
      if (pauses != c.pauses) std::_Exit(7);
    });
    apt.reset();
    dnf.reset();
    EXPECT_EQ(ended.status, testsupport::kReturned) << c.id;
    const std::vector<std::string> log = Messages(ended.err);
    ASSERT_FALSE(log.empty()) << c.id;
    const std::string comm = c.id == "centos" ? "dnf" : "unattended-upgr";
    if (c.pauses > 0) {
      EXPECT_EQ(log, (std::vector<std::string>{log[0], "Package manager is busy (process " +
                                                           std::to_string(holder) + ", " + comm +
                                                           "), waiting up to 600 seconds"}))
          << c.id;
    } else {
      EXPECT_EQ(log.size(), 1u) << c.id;
    }
    EXPECT_EQ(runner_.Calls().size(), c.commands) << c.id;
  }
}

TEST_F(Update, ALockStillHeldAfterTheBoundStopsWithTheAgentEnabled) {
  testsupport::TempDir dir("update");
  const testsupport::LiveProcess apt("apt-get", dir / "lists-lock");
  const testsupport::LiveProcess yum("yum");
  dir.Write("yum.pid", std::to_string(yum.Pid()) + "\n");
  cmd::PackageLocks locks;
  locks.debian = {{pkglock::Kind::kFcntl, dir / "lists-lock"}};
  locks.red_hat = {{pkglock::Kind::kPidFile, dir / "yum.pid"}};
  const struct {
    std::string id, holder, failure_line, frontend;
  } cases[] = {
      {"debian", std::to_string(apt.Pid()) + ", apt-get", "exiting, apt update failed", kDebianEnv},
      {"rhel", std::to_string(yum.Pid()) + ", yum", "exiting, yum update failed", kNoEnv},
  };
  for (const auto& c : cases) {
    runner_.ClearCalls();
    const auto ended = RunToExit([&] {
      int pauses = 0;
      cmd::UpdateSystem(c.id, locks, [&](int) {
        if (++pauses > 120) std::_Exit(8);
      });
    });
    EXPECT_EQ(ended.status, 0) << c.id;
    EXPECT_EQ(ended.out, "") << c.id;
    EXPECT_THAT(
        Messages(ended.err),
        ElementsAre(::testing::StartsWith("Running"),
                    "Package manager is busy (process " + c.holder + "), waiting up to 600 seconds",
                    "Package manager is still busy (process " + c.holder + "), giving up", c.failure_line,
                    "Successfully Enabled Puppet", "Ending Kestrum System Update Script"))
        << c.id;
    // No package command at all, only the clean-up.
    EXPECT_THAT(runner_.Calls(), ElementsAre("puppet agent --enable" + c.frontend)) << c.id;
  }
}

}  // namespace
