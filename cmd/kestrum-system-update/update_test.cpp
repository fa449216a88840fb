#include "cmd/kestrum-system-update/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/fake_runner.h"
#include "tests/support/run_to_exit.h"
#include "util/exec/runner.h"

namespace {

// The Debian upgrade as the host sees it: new packages that upgrades need
// are installed, changed configuration files are kept without a prompt.
const std::string kDebianUpgrade =
    "apt-get upgrade -y --with-new-pkgs -o Dpkg::Options::=--force-confdef -o "
    "Dpkg::Options::=--force-confold";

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

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DEBIAN_FRONTEND");
    // Every upgrade writes a line; the other commands write one that is drained.
    runner_.Answer(
        [](const std::string& line) { return Succeeds(IsUpgrade(line) ? "upgrading\n" : "refreshing\n"); });
  }
  void TearDown() override { ::unsetenv("DEBIAN_FRONTEND"); }

  // Records each call with DEBIAN_FRONTEND as the command would see it.
  testsupport::FakeRunner runner_{{"DEBIAN_FRONTEND"}};
};

TEST_F(Update, EachFamilyRunsItsCommandsInOrder) {
  const std::vector<std::string> debian = {"apt-get update DEBIAN_FRONTEND=noninteractive",
                                           kDebianUpgrade + " DEBIAN_FRONTEND=noninteractive",
                                           "apt-get autoremove -y DEBIAN_FRONTEND=noninteractive"};
  const struct {
    std::string id;
    std::string start_line;
    std::vector<std::string> calls;
  } cases[] = {
      {"debian", "Running apt update/upgrade/autoremove", debian},
      {"ubuntu", "Running apt update/upgrade/autoremove", debian},
      {"sles",
       "Running zypper refresh/update",
       {"zypper refresh DEBIAN_FRONTEND unset", "zypper update -y DEBIAN_FRONTEND unset"}},
      {"rhel",
       "Running yum repolist/update",
       {"yum repolist DEBIAN_FRONTEND unset", "yum update -y DEBIAN_FRONTEND unset"}},
      {"centos",
       "Running yum repolist/update",
       {"yum repolist DEBIAN_FRONTEND unset", "yum update -y DEBIAN_FRONTEND unset"}},
  };
  for (const auto& c : cases) {
    runner_.ClearCalls();
    const auto ended = RunToExit([&] {
      cmd::UpdateSystem(c.id);
      // The variable stays for the rest of the process.
      if (c.id == "debian" || c.id == "ubuntu") {
        const char* df = std::getenv("DEBIAN_FRONTEND");
        if (!df || std::string(df) != "noninteractive") std::_Exit(3);
      }
    });
    EXPECT_EQ(ended.status, testsupport::kReturned) << c.id;
    EXPECT_THAT(Messages(ended.err), ElementsAre(c.start_line)) << c.id;
    EXPECT_EQ(ended.out, "upgrading\n") << c.id;  // the upgrade only: the others are drained
    EXPECT_THAT(runner_.Calls(), ElementsAreArray(c.calls)) << c.id;
  }
}

TEST_F(Update, RefreshAndFinalCommandFailuresAreIgnored) {
  for (const Reply& failure : {Exits(100), Signalled("killed"), NotFound("apt-get")}) {
    runner_.ClearCalls();
    runner_.Answer([&](const std::string& line) { return IsUpgrade(line) ? Succeeds() : failure; });
    const auto ended = RunToExit([] { cmd::UpdateSystem("debian"); });
    EXPECT_EQ(ended.status, testsupport::kReturned) << failure.outcome.error;
    EXPECT_EQ(runner_.Calls().size(), 3u) << failure.outcome.error;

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
      {"ubuntu", "exiting, apt update failed", "=noninteractive"},
      {"sles", "exiting, suse update failed", " unset"},
      {"rhel", "exiting, yum update failed", " unset"},
  };
  runner_.Answer(
      [](const std::string& line) { return IsUpgrade(line) ? Exits(100, "failing\n") : Succeeds(); });
  for (const auto& c : cases) {
    runner_.ClearCalls();
    const auto ended = RunToExit([&] { cmd::UpdateSystem(c.id); });
    EXPECT_EQ(ended.status, 0) << c.id;
    EXPECT_EQ(ended.out, "failing\n") << c.id;
    EXPECT_THAT(Messages(ended.err),
                ElementsAre(::testing::StartsWith("Running"), c.failure_line, "Successfully Enabled Puppet",
                            "Ending Kestrum System Update Script"))
        << c.id;
    const auto calls = runner_.Calls();
    EXPECT_EQ(calls.back(), "puppet agent --enable DEBIAN_FRONTEND" + c.frontend) << c.id;
    EXPECT_EQ(calls.size(), 3u) << c.id;  // and for apt no autoremove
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
    EXPECT_EQ(calls.size(), 2u) << c.id;  // no final command, no agent command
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
    EXPECT_THAT(runner_.Calls(), ElementsAre("puppet agent --enable DEBIAN_FRONTEND unset")) << id;
  }
}

}  // namespace
