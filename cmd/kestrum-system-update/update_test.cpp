#include "cmd/kestrum-system-update/update.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/fakebin.h"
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
using testsupport::Messages;
using testsupport::RunToExit;

class Update : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { util::exec::PrepareProcess(); }
  void SetUp() override {
    ::unsetenv("DEBIAN_FRONTEND");
    for (const char* tool : {"apt-get", "zypper", "yum"}) Tool(tool, 0);
    Tool("puppet", 0);
  }
  void TearDown() override { ::unsetenv("DEBIAN_FRONTEND"); }

  // A stand-in that records its arguments and DEBIAN_FRONTEND, prints a line
  // on each output when it upgrades, and ends with `code` for `when`.
  void Tool(const std::string& name, int code, const std::string& when = "*", const std::string& how = "") {
    bin_.Add(name, "echo \"" + name +
                       " $* DF=${DEBIAN_FRONTEND-unset}\" >> \"$LOG\"\n"
                       "case \"$*\" in *-y*) echo \"" +
                       name + " upgrading\"; echo \"" + name +
                       " warning\" >&2;; esac\n"
                       "case \"$*\" in " +
                       when + ") " + (how.empty() ? "exit " + std::to_string(code) : how) +
                       ";; esac\nexit 0");
  }

  testsupport::FakeBin bin_;
};

TEST_F(Update, EachFamilyRunsItsCommandsInOrder) {
  const struct {
    std::string id;
    std::string start_line;
    std::vector<std::string> calls;
    std::string out;
  } cases[] = {
      {"debian",
       "Running apt update/upgrade/autoremove",
       {"apt-get update DF=noninteractive", kDebianUpgrade + " DF=noninteractive",
        "apt-get autoremove -y DF=noninteractive"},
       "apt-get upgrading\napt-get warning\n"},
      {"ubuntu",
       "Running apt update/upgrade/autoremove",
       {"apt-get update DF=noninteractive", kDebianUpgrade + " DF=noninteractive",
        "apt-get autoremove -y DF=noninteractive"},
       "apt-get upgrading\napt-get warning\n"},
      {"sles",
       "Running zypper refresh/update",
       {"zypper refresh DF=unset", "zypper update -y DF=unset"},
       "zypper upgrading\nzypper warning\n"},
      {"rhel",
       "Running yum repolist/update",
       {"yum repolist DF=unset", "yum update -y DF=unset"},
       "yum upgrading\nyum warning\n"},
      {"centos",
       "Running yum repolist/update",
       {"yum repolist DF=unset", "yum update -y DF=unset"},
       "yum upgrading\nyum warning\n"},
  };
  for (const auto& c : cases) {
    ::unlink(bin_.log().c_str());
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
    EXPECT_EQ(ended.out, c.out) << c.id;  // the upgrade only: refresh and final output are drained
    EXPECT_THAT(bin_.Calls(), ElementsAreArray(c.calls)) << c.id;
  }
}

TEST_F(Update, RefreshAndFinalCommandFailuresAreIgnored) {
  Tool("apt-get", 100, "update|autoremove*");
  auto ended = RunToExit([] { cmd::UpdateSystem("debian"); });
  EXPECT_EQ(ended.status, testsupport::kReturned);
  EXPECT_EQ(bin_.Calls().size(), 3u);

  ::unlink(bin_.log().c_str());
  Tool("zypper", 0, "refresh", "kill -KILL $$");
  ended = RunToExit([] { cmd::UpdateSystem("sles"); });
  EXPECT_EQ(ended.status, testsupport::kReturned);
  EXPECT_THAT(bin_.Calls(), ElementsAre("zypper refresh DF=unset", "zypper update -y DF=unset"));
}

TEST_F(Update, NonZeroUpgradeStatusStopsWithTheAgentEnabled) {
  const struct {
    std::string id, tool, failure_line;
  } cases[] = {
      {"ubuntu", "apt-get", "exiting, apt update failed"},
      {"sles", "zypper", "exiting, suse update failed"},
      {"rhel", "yum", "exiting, yum update failed"},
  };
  for (const auto& c : cases) {
    ::unlink(bin_.log().c_str());
    Tool(c.tool, 100, "*-y*");
    const auto ended = RunToExit([&] { cmd::UpdateSystem(c.id); });
    EXPECT_EQ(ended.status, 0) << c.id;
    EXPECT_EQ(ended.out, c.tool + " upgrading\n" + c.tool + " warning\n") << c.id;
    EXPECT_THAT(Messages(ended.err),
                ElementsAre(::testing::StartsWith("Running"), c.failure_line, "Successfully Enabled Puppet",
                            "Ending Kestrum System Update Script"))
        << c.id;
    const auto calls = bin_.Calls();
    EXPECT_EQ(calls.back(),
              "puppet agent --enable DF=" + std::string(c.tool == "apt-get" ? "noninteractive" : "unset"))
        << c.id;  // and for apt no autoremove
    EXPECT_EQ(calls.size(), 3u) << c.id;
  }
}

TEST_F(Update, UpgradeThatCannotRunIsFatalAndLeavesTheAgentDisabled) {
  // Killed by a signal.
  Tool("yum", 0, "update*", "kill -TERM $$");
  auto ended = RunToExit([] { cmd::UpdateSystem("centos"); });
  EXPECT_EQ(ended.status, 1);
  EXPECT_THAT(Messages(ended.err), ElementsAre("Running yum repolist/update", "signal: terminated"));
  EXPECT_THAT(bin_.Calls(), ElementsAre("yum repolist DF=unset", "yum update -y DF=unset"));

  // Not installed: the start error goes to standard output and into the fatal line.
  ::unlink((bin_.dir() + "/zypper").c_str());
  ended = RunToExit([] { cmd::UpdateSystem("sles"); });
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(ended.out, "exec: \"zypper\": executable file not found in $PATH\n");
  EXPECT_THAT(Messages(ended.err), ElementsAre("Running zypper refresh/update",
                                               "exec: \"zypper\": executable file not found in $PATH"));

  // Standard output cannot be written.
  ::unlink(bin_.log().c_str());
  ended = RunToExit([] {
    const int full = ::open("/dev/full", O_WRONLY);
    ::dup2(full, 1);
    cmd::UpdateSystem("debian");
  });
  EXPECT_EQ(ended.status, 1);
  EXPECT_THAT(Messages(ended.err), ElementsAre("Running apt update/upgrade/autoremove",
                                               "write standard output: no space left on device"));
  EXPECT_THAT(bin_.Calls(),
              ElementsAre("apt-get update DF=noninteractive", kDebianUpgrade + " DF=noninteractive"));
}

TEST_F(Update, UnknownIdentifierStopsWithTheAgentEnabled) {
  for (const char* id : {"Ubuntu", "centos ", "", "fedora"}) {
    ::unlink(bin_.log().c_str());
    const auto ended = RunToExit([&] { cmd::UpdateSystem(id); });
    EXPECT_EQ(ended.status, 0) << id;
    EXPECT_THAT(Messages(ended.err), ElementsAre("Unknown distribution", "Successfully Enabled Puppet",
                                                 "Ending Kestrum System Update Script"))
        << id;
    EXPECT_THAT(bin_.Calls(), ElementsAre("puppet agent --enable DF=unset")) << id;
  }
}

}  // namespace
