#include "cmd/kestrum-system-update/kernel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fake_runner.h"
#include "tests/support/gnu_sort.h"
#include "tests/support/run_to_exit.h"
#include "tests/support/temp_dir.h"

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

using testsupport::Exits;
using testsupport::Messages;
using testsupport::NotFound;
using testsupport::Reply;
using testsupport::Signalled;
using testsupport::Succeeds;
using Lines = std::vector<std::string>;

// The decision with an in-process runner: uname answers as each case says,
// the agent's enable succeeds, and nothing on this host is started.
class RebootDecision : public ::testing::Test {
 protected:
  void SetUp() override { Answer(Succeeds("5.4.0-10-generic\n")); }

  void Answer(const Reply& uname, const Reply& reboot = Succeeds()) {
    runner_.Answer([=](const std::string& line) {
      if (line == "uname -r") return uname;
      if (line == "reboot") return reboot;
      return Succeeds();
    });
  }

  // A disk guard that notes how many commands had run when it ran.
  std::function<void()> Guard() {
    return [this] { guarded_after_ = static_cast<int>(runner_.Calls().size()); };
  }

  testsupport::FakeRunner runner_;
  TempDir boot_{"boot"};
  int guarded_after_ = -1;
};

TEST_F(RebootDecision, ComparesTheKernelsByteForByteAfterTheGuard) {
  const Lines stop = {"uname -r"};
  const Lines reboot = {"uname -r", "puppet agent --enable", "reboot"};
  const Lines announced = {"Successfully Enabled Puppet", "Ending Kestrum System Update Script",
                           "Looks like newer kernel is installed, so going ahead with reboot now"};
  const struct {
    const char* name;
    std::string printed, installed;
    bool no_reboot;
    Reply reboot;
    Lines calls, log;
  } cases[] = {
      {"equal kernels: no clean-up, no reboot",
       "5.4.0-10-generic\n",
       "5.4.0-10-generic",
       false,
       {},
       stop,
       {}},
      {"a newer kernel: clean-up, then the reboot",
       "5.4.0-10-generic\n",
       "5.4.0-11-generic",
       false,
       {},
       reboot,
       announced},
      {"no reboot: the clean-up and the line, nothing started",
       "5.4.0-10-generic\n",
       "5.4.0-11-generic",
       true,
       {},
       {"uname -r", "puppet agent --enable"},
       announced},
      {"a reboot that cannot start",
       "5.4.0-10-generic\n",
       "5.4.0-11-generic",
       false,
       NotFound("reboot"),
       reboot,
       {"Successfully Enabled Puppet", "Ending Kestrum System Update Script",
        "Looks like newer kernel is installed, so going ahead with reboot now",
        "The reboot could not be started: exec: \"reboot\": executable file not found in $PATH"}},
      {"no line break at all", "5.4.0-10-generic", "5.4.0-10-generic", false, {}, stop, {}},
      {"only one final line break goes",
       "5.4.0-10-generic\n\n",
       "5.4.0-10-generic",
       false,
       {},
       reboot,
       announced},
      {"the second line break stays", "5.4.0-10-generic\n\n", "5.4.0-10-generic\n", false, {}, stop, {}},
      {"a leading blank counts", " 5.4.0-10-generic\n", "5.4.0-10-generic", false, {}, reboot, announced},
      {"a trailing blank counts", "5.4.0-10-generic \n", "5.4.0-10-generic", false, {}, reboot, announced},
      {"case counts", "5.4.0-10-Generic\n", "5.4.0-10-generic", false, {}, reboot, announced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.ClearCalls();
    guarded_after_ = -1;
    Answer(Succeeds(c.printed), c.reboot);
    testing::internal::CaptureStderr();
    cmd::RebootDecision(c.installed, c.no_reboot, boot_.path(), Guard());
    EXPECT_EQ(Messages(testing::internal::GetCapturedStderr()), c.log);
    EXPECT_EQ(runner_.Calls(), c.calls);
    EXPECT_EQ(guarded_after_, 1);  // right after the query, before anything else
  }
}

TEST_F(RebootDecision, FailedRunningKernelQueryEndsTheRun) {
  for (const Reply& uname : {Exits(1, "5.4.0-10-generic\n"), Signalled("killed"), NotFound("uname")}) {
    SCOPED_TRACE(uname.outcome.error);
    runner_.ClearCalls();
    Answer(uname);
    // A disk guard that ran would end the child with status 5 instead of 0.
    EXPECT_EXIT(cmd::RebootDecision("5.4.0-11-generic", false, boot_.path(), [] { std::_Exit(5); }),
                ::testing::ExitedWithCode(0),
                " Failed to fetch Running Kernel\n.* Successfully Enabled Puppet\n.* Ending Kestrum System "
                "Update Script\n");
    EXPECT_EQ(runner_.Calls(), (Lines{"uname -r", "puppet agent --enable"}));
  }
}

TEST_F(RebootDecision, PublicDecisionEndsTheRunWhenUnameFails) {
  // Stops before the real disk guard could look at this host's mounts.
  Answer(Exits(2));
  EXPECT_EXIT(cmd::RebootDecision("5.4.0-11-generic", false), ::testing::ExitedWithCode(0),
              "Failed to fetch Running Kernel\n");
  EXPECT_EQ(runner_.Calls(), (Lines{"uname -r", "puppet agent --enable"}));
}

TEST_F(RebootDecision, GuardThatEndsTheRunPreventsTheReboot) {
  EXPECT_EXIT(cmd::RebootDecision("5.4.0-11-generic", false, boot_.path(), [] { std::exit(0); }),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(runner_.Calls(), (Lines{"uname -r"}));
}

TEST(Initramfs, FoundUnderEachFamilysNameWhenNotEmpty) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string version;
    bool want;
  } cases[] = {
      {"Debian and Ubuntu", {{"initrd.img-5.10.0-28-amd64", "image"}}, "5.10.0-28-amd64", true},
      {"RHEL and CentOS",
       {{"initramfs-4.18.0-513.11.1.el8_9.x86_64.img", "image"}},
       "4.18.0-513.11.1.el8_9.x86_64",
       true},
      {"SLES", {{"initrd-5.14.21-150500.55.44-default", "image"}}, "5.14.21-150500.55.44-default", true},
      {"none at all", {{"vmlinuz-5.10.0-28-amd64", "image"}}, "5.10.0-28-amd64", false},
      {"an empty one, as a failed generator leaves it",
       {{"initrd.img-5.10.0-28-amd64", ""}},
       "5.10.0-28-amd64",
       false},
      {"another kernel's", {{"initrd.img-5.10.0-26-amd64", "image"}}, "5.10.0-28-amd64", false},
      {"kdump's image is not the kernel's",
       {{"initramfs-4.18.0-513.el8.x86_64kdump.img", "image"}},
       "4.18.0-513.el8.x86_64",
       false},
      {"no version", {{"initrd.img-", "image"}}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir boot("initramfs");
    for (const auto& [name, content] : c.files) boot.Write(name, content);
    EXPECT_EQ(cmd::HasInitramfs(boot.path(), c.version), c.want);
  }
  TempDir boot("initramfs");
  ::mkdir((boot / "initrd.img-6.1").c_str(), 0755);
  EXPECT_FALSE(cmd::HasInitramfs(boot.path(), "6.1")) << "a directory is no image";
  ::symlink("initrd.img-6.1.0-9", (boot / "initrd.img-6.1.0-9-amd64").c_str());
  EXPECT_FALSE(cmd::HasInitramfs(boot.path(), "6.1.0-9-amd64")) << "a broken link is none";
  boot.Write("initrd.img-6.1.0-9", "image");
  EXPECT_TRUE(cmd::HasInitramfs(boot.path(), "6.1.0-9-amd64")) << "a link to one is one";
  // A version with a slash would reach beyond its own name: here, through the
  // directory initrd.img-1, to the file "real" that is no kernel's initramfs.
  ::mkdir((boot / "initrd.img-1").c_str(), 0755);
  boot.Write("real", "image");
  EXPECT_FALSE(cmd::HasInitramfs(boot.path(), "1/../real")) << "a version that is a path";
}

TEST_F(RebootDecision, NewerKernelWithoutTheRunningOnesInitramfsIsNotBootedInto) {
  const std::string missing =
      "Looks like newer kernel is installed, but its initramfs is missing, so not rebooting";
  const std::string newer = "Looks like newer kernel is installed, so going ahead with reboot now";
  const Lines cleaned = {"Successfully Enabled Puppet", "Ending Kestrum System Update Script"};
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> boot;
    bool no_reboot;
    std::string line;
    bool rebooted;
  } cases[] = {
      {"running has one, newer has none", {{"initrd.img-5.4.0-10-generic", "i"}}, false, missing, false},
      {"running has one, newer's is empty",
       {{"initrd.img-5.4.0-10-generic", "i"}, {"initrd.img-5.4.0-11-generic", ""}},
       false,
       missing,
       false},
      {"the same with -no-reboot", {{"initrd.img-5.4.0-10-generic", "i"}}, true, missing, false},
      {"both have one",
       {{"initrd.img-5.4.0-10-generic", "i"}, {"initrd.img-5.4.0-11-generic", "i"}},
       false,
       newer,
       true},
      {"the running kernel boots without one", {}, false, newer, true},
      {"only the newer has one", {{"initrd.img-5.4.0-11-generic", "i"}}, false, newer, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.ClearCalls();
    TempDir boot("boot");
    for (const auto& [name, content] : c.boot) boot.Write(name, content);
    testing::internal::CaptureStderr();
    cmd::RebootDecision("5.4.0-11-generic", c.no_reboot, boot.path(), Guard());
    Lines log = cleaned;
    log.push_back(c.line);
    EXPECT_EQ(Messages(testing::internal::GetCapturedStderr()), log);
    Lines calls = {"uname -r", "puppet agent --enable"};
    if (c.rebooted) calls.push_back("reboot");
    EXPECT_EQ(runner_.Calls(), calls);
    EXPECT_EQ(guarded_after_, 1);
  }
}

// The run's steps around a reboot: the first before the clean-up (the
// agent still disabled), the second after it and before the reboot line,
// the boot loader's right before a newer kernel's reboot line (not for the
// distribution's reboot, not with -no-reboot), the last only when the
// reboot command could not be started.
TEST_F(RebootDecision, TheGuardsComeBeforeTheCleanUpBeforeTheLineAndAfterAFailedStart) {
  const std::string enable = "puppet agent --enable";
  const std::string newer = "Looks like newer kernel is installed, so going ahead with reboot now";
  const std::string required = "The distribution requires a reboot, so going ahead with reboot now";
  const std::string not_found =
      "The reboot could not be started: exec: \"reboot\": executable file not found in $PATH";
  const Lines cleaned = {"Successfully Enabled Puppet", "Ending Kestrum System Update Script"};
  const struct {
    const char* name;
    std::string installed;
    bool distribution, no_reboot, first, second;
    Reply reboot;
    Lines steps, log;
  } cases[] = {
      {"both pass: the reboot",
       "5.4.0-11-generic",
       false,
       false,
       true,
       true,
       {},
       {"uname -r", "before_cleanup 5.4.0-10-generic 5.4.0-11-generic kernel", enable, "before_line",
        "before_kernel_line 5.4.0-10-generic 5.4.0-11-generic", "reboot"},
       {cleaned[0], cleaned[1], newer}},
      {"the first vetoes: no clean-up, no line",
       "5.4.0-11-generic",
       false,
       false,
       false,
       true,
       {},
       {"uname -r", "before_cleanup 5.4.0-10-generic 5.4.0-11-generic kernel"},
       {}},
      {"the second vetoes: the clean-up, no line",
       "5.4.0-11-generic",
       false,
       false,
       true,
       false,
       {},
       {"uname -r", "before_cleanup 5.4.0-10-generic 5.4.0-11-generic kernel", enable, "before_line"},
       cleaned},
      {"the reboot cannot start: the third",
       "5.4.0-11-generic",
       false,
       false,
       true,
       true,
       NotFound("reboot"),
       {"uname -r", "before_cleanup 5.4.0-10-generic 5.4.0-11-generic kernel", enable, "before_line",
        "before_kernel_line 5.4.0-10-generic 5.4.0-11-generic", "reboot", "not_started"},
       {cleaned[0], cleaned[1], newer, not_found}},
      {"the distribution's reboot, the same way",
       "5.4.0-10-generic",
       true,
       false,
       true,
       true,
       NotFound("reboot"),
       {"uname -r", "before_cleanup 5.4.0-10-generic 5.4.0-10-generic distribution", enable, "before_line",
        "reboot", "not_started"},
       {cleaned[0], cleaned[1], required, not_found}},
      {"-no-reboot: none of them",
       "5.4.0-11-generic",
       false,
       true,
       false,
       false,
       {},
       {"uname -r", enable},
       {cleaned[0], cleaned[1], newer}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.ClearCalls();
    Answer(Succeeds("5.4.0-10-generic\n"), c.reboot);
    // The guards' calls go into the runner's record, between the commands.
    auto note = [](const std::string& step) { util::exec::Start(step); };
    cmd::RebootGuards guards;
    guards.before_cleanup = [&](const std::string& running, const std::string& kernel, const char* reason) {
      note("before_cleanup " + running + " " + kernel + " " + reason);
      return c.first;
    };
    guards.before_line = [&] {
      note("before_line");
      return c.second;
    };
    guards.before_kernel_line = [&](const std::string& running, const std::string& kernel) {
      note("before_kernel_line " + running + " " + kernel);
    };
    guards.not_started = [&] { note("not_started"); };
    testing::internal::CaptureStderr();
    cmd::RebootDecision(c.installed, c.no_reboot, boot_.path(), Guard(), c.distribution, guards);
    EXPECT_EQ(Messages(testing::internal::GetCapturedStderr()), c.log);
    EXPECT_EQ(runner_.Calls(), c.steps);
  }
}

// The reboot command's own end decides whether a reboot is coming: a
// command that fails or is killed is no reboot (the put-back guard), one
// that ends well or runs past the bound may still be one (the record stays
// for the later runs' rule). Its output is the run's.
TEST_F(RebootDecision, TheRebootCommandsOwnEndDecides) {
  const Lines announced = {"Successfully Enabled Puppet", "Ending Kestrum System Update Script",
                           "Looks like newer kernel is installed, so going ahead with reboot now"};
  const Lines started = {"uname -r", "puppet agent --enable", "reboot"};
  util::exec::Outcome timed_out;
  timed_out.failure = util::exec::Failure::kTimeOut;
  timed_out.error = "timed out after 60 seconds";
  const struct {
    const char* name;
    Reply reboot;
    std::string line;  // after the reboot line; empty: none
    bool put_back;
  } cases[] = {
      {"it ends well", Succeeds("Rebooting.\n"), "", false},
      {"it exits 1", Exits(1, "Failed to talk to init daemon.\n"),
       "The reboot could not be started: reboot exited with status 1", true},
      {"a signal ends it", Signalled("terminated"),
       "The reboot could not be started: reboot was killed by signal terminated", true},
      {"it runs past the bound", Reply{timed_out, ""}, "The reboot command did not end within 60 seconds",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.ClearCalls();
    Answer(Succeeds("5.4.0-10-generic\n"), c.reboot);
    bool put_back = false;
    cmd::RebootGuards guards;
    guards.not_started = [&] { put_back = true; };
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    cmd::RebootDecision("5.4.0-11-generic", false, boot_.path(), Guard(), false, guards);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.reboot.stream);
    Lines log = announced;
    if (!c.line.empty()) log.push_back(c.line);
    EXPECT_EQ(Messages(testing::internal::GetCapturedStderr()), log);
    EXPECT_EQ(runner_.Calls(), started);
    EXPECT_EQ(put_back, c.put_back);
  }
}

// The bound is the system runner's, on the guards' clock: a real reboot
// command that hangs is killed once that clock (here 600 times faster than
// the steady one) shows 60 s, and the run goes on.
TEST_F(RebootDecision, ARebootCommandThatHangsIsLeftAtTheBoundOfTheRunsClock) {
  TempDir bin("bin");
  bin.Write("reboot", "#!/bin/sh\necho going down\nexec sleep 3600\n");
  ::chmod((bin / "reboot").c_str(), 0755);
  const char* saved = std::getenv("PATH");
  const std::string path = saved ? saved : "";
  ::setenv("PATH", (bin.path() + ":" + path).c_str(), 1);
  runner_.RunForReal([](const std::string& line) { return line == "reboot"; });
  const auto start = std::chrono::steady_clock::now();
  cmd::RebootGuards guards;
  bool put_back = false;
  guards.not_started = [&] { put_back = true; };
  guards.clock = [start] { return start + (std::chrono::steady_clock::now() - start) * 600; };
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  cmd::RebootDecision("5.4.0-11-generic", false, boot_.path(), Guard(), false, guards);
  const auto took = std::chrono::steady_clock::now() - start;
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "going down\n");
  const Lines log = Messages(testing::internal::GetCapturedStderr());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "The reboot command did not end within 60 seconds");
  EXPECT_FALSE(put_back);
  EXPECT_LT(took, std::chrono::seconds(30));
}

}  // namespace
