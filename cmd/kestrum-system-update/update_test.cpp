#include "cmd/kestrum-system-update/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/fake_runner.h"
#include "tests/support/run_to_exit.h"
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
      cmd::UpdateSystem(c.id);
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
    const auto ended = RunToExit([] { cmd::UpdateSystem("debian"); });
    EXPECT_EQ(ended.status, testsupport::kReturned) << failure.outcome.error;
    EXPECT_EQ(runner_.Calls().size(), 4u) << failure.outcome.error;
    // The repair's stream is copied, whatever its outcome; the refresh's is drained.
    EXPECT_EQ(ended.out, failure.stream) << failure.outcome.error;

    runner_.ClearCalls();
    const auto suse = RunToExit([] { cmd::UpdateSystem("sles"); });
    EXPECT_EQ(suse.status, testsupport::kReturned) << failure.outcome.error;
    EXPECT_EQ(runner_.Calls().size(), 2u) << failure.outcome.error;
  }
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
    const auto ended = RunToExit([&] { cmd::UpdateSystem(c.id); });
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
    const auto ended = RunToExit([&] { cmd::UpdateSystem(c.id); });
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
    const auto ended = RunToExit([&] { cmd::UpdateSystem(id); });
    EXPECT_EQ(ended.status, 0) << id;
    EXPECT_THAT(Messages(ended.err), ElementsAre("Unknown distribution", "Successfully Enabled Puppet",
                                                 "Ending Kestrum System Update Script"))
        << id;
    EXPECT_THAT(runner_.Calls(), ElementsAre("puppet agent --enable" + kNoEnv)) << id;
  }
}

}  // namespace
