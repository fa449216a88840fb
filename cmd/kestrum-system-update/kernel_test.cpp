#include "cmd/kestrum-system-update/kernel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fakebin.h"
#include "tests/support/gnu_sort.h"
#include "tests/support/run_to_exit.h"
#include "tests/support/temp_dir.h"
#include "util/exec/runner.h"

namespace {

using testsupport::TempDir;

TEST(InstalledKernel, NewestImageInVersionOrder) {
  const struct {
    const char* name;
    std::vector<std::string> files, dirs;
    std::string want;
  } cases[] = {
      {"digit runs by value",
       {"vmlinuz-5.4.0-9-generic", "vmlinuz-5.4.0-10-generic"},
       {},
       "5.4.0-10-generic"},
      {"only other boot files",
       {"initrd.img-5.4.0-9-generic", "config-6.1", "System.map-6.1", "vmlinuz"},
       {},
       ""},
      {"nothing at all", {}, {}, ""},
      {"other files do not count",
       {"vmlinuz-5.4.0-9-generic", "initrd.img-9.9.9", "config-9.9.9", "xvmlinuz-9.9", "Vmlinuz-9.9"},
       {},
       "5.4.0-9-generic"},
      {"a directory entry counts like a file",
       {"vmlinuz-5.10.0-9-amd64"},
       {"vmlinuz-5.10.0-10-amd64"},
       "5.10.0-10-amd64"},
      {"rescue image of RHEL sorts first",
       {"vmlinuz-0-rescue-2f5a0c1e9b8d4e3f", "vmlinuz-4.18.0-305.el8.x86_64", "vmlinuz-4.18.0-80.el8.x86_64"},
       {},
       "4.18.0-305.el8.x86_64"},
      {"signed and old copies sort after their kernel",
       {"vmlinuz-6.1.0-9-amd64", "vmlinuz-6.1.0-9-amd64.old", "vmlinuz-6.1.0-9-amd64.efi.signed"},
       {},
       "6.1.0-9-amd64.old"},
      {"a pre-release before its release", {"vmlinuz-6.2~rc1", "vmlinuz-6.2"}, {}, "6.2"},
      {"everything up to the last vmlinuz- goes", {"vmlinuz-5.0-vmlinuz-6.1", "vmlinuz-4.0"}, {}, "6.1"},
      {"the bare prefix leaves an empty version", {"vmlinuz-"}, {}, ""},
      {"leading zeros compare by value, then bytewise",
       {"vmlinuz-5.04", "vmlinuz-5.4", "vmlinuz-5.004"},
       {},
       "5.4"},
      {"SLES names",
       {"vmlinuz-5.14.21-150400.24.46-default", "vmlinuz-5.14.21-150400.24.100-default"},
       {},
       "5.14.21-150400.24.100-default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir boot("kernel");
    for (const auto& f : c.files) boot.Write(f, "image");
    for (const auto& d : c.dirs) ::mkdir((boot.path() + "/" + d).c_str(), 0755);
    EXPECT_EQ(cmd::GetInstalledKernelFrom(boot.path()), c.want);
  }
}

TEST(InstalledKernel, BrokenLinkIsAnEntryToo) {
  TempDir boot("kernel");
  boot.Write("vmlinuz-5.4.0-9-generic", "image");
  ASSERT_EQ(::symlink("/nonexistent", (boot.path() + "/vmlinuz-5.4.0-10-generic").c_str()), 0);
  EXPECT_EQ(cmd::GetInstalledKernelFrom(boot.path()), "5.4.0-10-generic");
}

TEST(InstalledKernel, UnreadableOrMissingBootGivesEmpty) {
  EXPECT_EQ(cmd::GetInstalledKernelFrom("/nonexistent-ksu-boot"), "");
  TempDir dir("kernel");
  EXPECT_EQ(cmd::GetInstalledKernelFrom(dir.Write("file", "")), "");
  // A directory that cannot be opened (as root too): a link to itself.
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  EXPECT_EQ(cmd::GetInstalledKernelFrom(dir / "loop"), "");
}

// The shell pipeline the installed kernel stands for, on `boot`.
std::string Pipeline(const std::string& boot) {
  const std::string cmd =
      "find '" + boot + "'/vmlinuz-* 2>/dev/null | LC_ALL=C sort -V | tail -n 1 | sed 's|.*vmlinuz-||'";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(InstalledKernel, SameAsTheShellPipeline) {
  const std::string missing = testsupport::SortOracleMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::mt19937 rng(424242);
  const auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const char* const parts[] = {"5",     "4",  "0",   "10",      "9",    "09",          "100", "6", "1",
                               "15",    "91", ".",   ".",       "-",    "-",           "~",   "+", "generic",
                               "amd64", "rc", "el8", ".x86_64", ".old", ".efi.signed", "a",   "_"};
  for (int round = 0; round < 60; ++round) {
    TempDir boot("kernel");
    std::vector<std::string> names;
    const size_t count = 1 + pick(8);
    for (size_t i = 0; i < count; ++i) {
      std::string name = "vmlinuz-";
      const size_t len = pick(9);
      for (size_t j = 0; j < len; ++j) name += parts[pick(sizeof parts / sizeof *parts)];
      names.push_back(name);
      // Empty directories look to find just like files.
      if (pick(6) == 0) {
        ::mkdir((boot.path() + "/" + name).c_str(), 0755);
      } else {
        boot.Write(name, "");
      }
    }
    if (pick(4) == 0) boot.Write("initrd.img-99", "");
    std::string listed;
    for (const auto& n : names) listed += " " + n;
    EXPECT_EQ(cmd::GetInstalledKernelFrom(boot.path()), Pipeline(boot.path())) << listed;
  }
}

// Fake uname, reboot and puppet in a directory that is the whole PATH, so
// neither the host's reboot nor its agent can be reached. Each fake appends
// its command line to the record file.
class RebootDecision : public ::testing::Test {
 protected:
  void SetUp() override {
    Fake("reboot", "echo \"reboot $*\" >> '" + record_ + "'\n");
    Fake("puppet", "echo \"puppet $*\" >> '" + record_ + "'\nexit 0\n");
    Uname("printf '5.4.0-10-generic\\n'\n");
    ASSERT_EQ(util::exec::LookPath("reboot"), bin_.dir() + "/reboot");
  }

  void Fake(const std::string& name, const std::string& body) { bin_.Add(name, body); }
  void Uname(const std::string& body) { Fake("uname", "echo \"uname $*\" >> '" + record_ + "'\n" + body); }

  // A disk guard that only notes that it ran.
  std::function<void()> Guard() {
    return [this] { std::ofstream(record_, std::ios::app) << "guard\n"; };
  }

  // Waits for a started reboot, if any: the only child left unreaped.
  void WaitForStartedCommands() {
    for (int i = 0; i < 10; ++i) {
      int status;
      if (::waitpid(-1, &status, 0) < 0 && errno == ECHILD) return;
    }
  }

  std::string Record() { return testsupport::ReadFile(record_); }

  testsupport::FakeBin bin_;
  const std::string record_ = bin_.log();
};

using testsupport::Messages;

TEST_F(RebootDecision, EqualKernelsGuardTheDiskAndStop) {
  testing::internal::CaptureStderr();
  cmd::RebootDecision("5.4.0-10-generic", false, Guard());
  const std::string log = testing::internal::GetCapturedStderr();
  WaitForStartedCommands();
  EXPECT_EQ(Record(), "uname -r\nguard\n");  // no clean-up, no reboot
  EXPECT_EQ(log, "");
}

TEST_F(RebootDecision, DifferentKernelCleansUpThenReboots) {
  testing::internal::CaptureStderr();
  cmd::RebootDecision("5.4.0-11-generic", false, Guard());
  const std::string log = testing::internal::GetCapturedStderr();
  WaitForStartedCommands();
  EXPECT_EQ(Record(), "uname -r\nguard\npuppet agent --enable\nreboot --force\n");
  EXPECT_EQ(Messages(log), (std::vector<std::string>{
                               "Successfully Enabled Puppet", "Ending Kestrum System Update Script",
                               "Looks like newer kernel is installed, so going ahead with reboot now"}));
}

TEST_F(RebootDecision, NoRebootKeepsCleanUpAndLineButStartsNothing) {
  testing::internal::CaptureStderr();
  cmd::RebootDecision("5.4.0-11-generic", true, Guard());
  const std::string log = testing::internal::GetCapturedStderr();
  WaitForStartedCommands();
  EXPECT_EQ(Record(), "uname -r\nguard\npuppet agent --enable\n");
  EXPECT_EQ(Messages(log), (std::vector<std::string>{
                               "Successfully Enabled Puppet", "Ending Kestrum System Update Script",
                               "Looks like newer kernel is installed, so going ahead with reboot now"}));
}

TEST_F(RebootDecision, RebootThatCannotStartIsNotReported) {
  ::unlink((bin_.dir() + "/reboot").c_str());
  testing::internal::CaptureStderr();
  cmd::RebootDecision("5.4.0-11-generic", false, Guard());
  const std::string log = testing::internal::GetCapturedStderr();
  WaitForStartedCommands();
  EXPECT_EQ(Record(), "uname -r\nguard\npuppet agent --enable\n");
  EXPECT_EQ(Messages(log).back(), "Looks like newer kernel is installed, so going ahead with reboot now");
}

TEST_F(RebootDecision, OnlyOneFinalLineBreakIsRemoved) {
  const struct {
    std::string printed, installed;
    bool reboot;
  } cases[] = {
      {"5.4.0-10-generic", "5.4.0-10-generic", false},  // no line break at all
      {"5.4.0-10-generic\\n", "5.4.0-10-generic", false},
      {"5.4.0-10-generic\\n\\n", "5.4.0-10-generic", true},  // the second one stays
      {"5.4.0-10-generic\\n\\n", "5.4.0-10-generic\n", false},
      {" 5.4.0-10-generic\\n", "5.4.0-10-generic", true},  // byte for byte
      {"5.4.0-10-generic \\n", "5.4.0-10-generic", true},
      {"5.4.0-10-Generic\\n", "5.4.0-10-generic", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    std::ofstream(record_, std::ios::trunc) << "";  // a fresh record
    Uname("printf '" + c.printed + "'\n");
    testing::internal::CaptureStderr();
    cmd::RebootDecision(c.installed, false, Guard());
    testing::internal::GetCapturedStderr();
    WaitForStartedCommands();
    EXPECT_EQ(Record(),
              c.reboot ? "uname -r\nguard\npuppet agent --enable\nreboot --force\n" : "uname -r\nguard\n");
  }
}

TEST_F(RebootDecision, FailedRunningKernelQueryEndsTheRun) {
  const struct {
    const char* name;
    std::string uname;  // empty: no uname on PATH
  } cases[] = {
      {"non-zero exit", "printf '5.4.0-10-generic\\n'\nexit 1\n"},
      {"killed by a signal", "kill -KILL $$\n"},
      {"not found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(record_, std::ios::trunc) << "";  // a fresh record
    if (c.uname.empty()) {
      ::unlink((bin_.dir() + "/uname").c_str());
    } else {
      Uname(c.uname);
    }
    // A disk guard that ran would end the child with status 5 instead of 0.
    EXPECT_EXIT(cmd::RebootDecision("5.4.0-11-generic", false, [] { std::_Exit(5); }),
                ::testing::ExitedWithCode(0),
                " Failed to fetch Running Kernel\n.* Successfully Enabled Puppet\n.* Ending Kestrum System "
                "Update Script\n");
    EXPECT_EQ(Record(), c.uname.empty() ? "puppet agent --enable\n" : "uname -r\npuppet agent --enable\n");
  }
}

TEST_F(RebootDecision, PublicDecisionEndsTheRunWhenUnameFails) {
  // Stops before the real disk guard could look at this host's mounts.
  Uname("exit 2\n");
  EXPECT_EXIT(cmd::RebootDecision("5.4.0-11-generic", false), ::testing::ExitedWithCode(0),
              "Failed to fetch Running Kernel\n");
  EXPECT_EQ(Record(), "uname -r\npuppet agent --enable\n");
}

TEST_F(RebootDecision, GuardThatEndsTheRunPreventsTheReboot) {
  EXPECT_EXIT(cmd::RebootDecision("5.4.0-11-generic", false, [] { std::exit(0); }),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Record(), "uname -r\n");
}

}  // namespace
