// The hooks' check over scratch trees laid out as a host's, with the walk
// starting at the tree's top: every way a hook is run, passed over or
// refused, and what a refusal does to its stage. The files must be root's
// for a hook to run, so the tests need root.
#include "cmd/kestrum-system-update/hooks.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cmd/kestrum-system-update/metrics.h"
#include "cmd/kestrum-system-update/outcome.h"
#include "tests/support/fake_runner.h"
#include "tests/support/run_to_exit.h"
#include "tests/support/temp_dir.h"

namespace {

using cmd::HookCheck;
using Verdict = HookCheck::Verdict;
using testsupport::TempDir;
using Lines = std::vector<std::string>;

constexpr uid_t kDaemon = 1;

// R/etc/kestrum-system-update/pre-upgrade.d/10-a (a root-owned executable,
// every directory root's, 0755; R itself 0700), with R the walk's start.
class Tree {
 public:
  Tree() {
    for (const char* d : {"/etc", "/etc/kestrum-system-update", "/etc/kestrum-system-update/pre-upgrade.d"})
      Dir(d);
    Hook("10-a");
  }
  const std::string& Top() const { return dir_.path(); }
  std::string StageDir() const { return Top() + kStage; }
  // A path below the tree's top ("/etc").
  std::string operator/(const std::string& path) const { return Top() + path; }

  void Dir(const std::string& path) const {
    ::mkdir((*this / path).c_str(), 0755);
    ::chmod((*this / path).c_str(), 0755);
  }
  void Hook(const std::string& name, mode_t mode = 0755) const {
    testsupport::WriteFile(StageDir() + "/" + name, "#!/bin/sh\nexit 0\n");
    ::chmod((StageDir() + "/" + name).c_str(), mode);
  }
  void Mode(const std::string& path, mode_t mode) const { ::chmod((*this / path).c_str(), mode); }
  void Owner(const std::string& path, uid_t uid) const { (void)::lchown((*this / path).c_str(), uid, -1); }
  // `path` becomes a link to a copy of what it was (the copy as safe as the original).
  void Link(const std::string& path) const {
    ::rename((*this / path).c_str(), (*this / path + ".real").c_str());
    (void)::symlink((*this / path + ".real").c_str(), (*this / path).c_str());
  }
  void Remove(const std::string& path) const { testsupport::RemoveTree(*this / path); }

  static constexpr const char* kStage = "/etc/kestrum-system-update/pre-upgrade.d";

 private:
  TempDir dir_{"hooks"};
};

// `text` with the tree's top shown as R.
std::string InR(std::string text, const Tree& t) {
  for (size_t at; (at = text.find(t.Top())) != std::string::npos;) text.replace(at, t.Top().size(), "R");
  return text;
}

const char* Name(Verdict v) {
  switch (v) {
    case Verdict::kRun:
      return "run";
    case Verdict::kPassOver:
      return "pass over";
    case Verdict::kRefuse:
      return "refuse";
  }
  return "?";
}

class Hooks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "a hook runs only when root owns it and its directories: needs root";
  }
};

// Each level of the path from the walk's start down to the hook, each way
// it can be unsafe, links, and what is not a hook.
TEST_F(Hooks, TheHookAndEveryDirectoryAboveItMustBeRoots) {
  const std::string stage = Tree::kStage;
  const std::string etc_ksu = "/etc/kestrum-system-update";
  struct Case {
    const char* name;
    std::function<void(const Tree&)> change;
    Verdict verdict;
    std::string reason;  // with the tree's top as R
  };
  const Case cases[] = {
      {"root's all the way: runs", [](const Tree&) {}, Verdict::kRun, ""},
      {"0700 directories and a 0500 hook: runs",
       [&](const Tree& t) {
         for (const std::string& d : {std::string("/etc"), etc_ksu, stage}) t.Mode(d, 0700);
         t.Mode(stage + "/10-a", 0500);
       },
       Verdict::kRun, ""},
      {"the hook writable by its group", [&](const Tree& t) { t.Mode(stage + "/10-a", 0775); },
       Verdict::kRefuse, "writable by group or others"},
      {"the hook writable by others", [&](const Tree& t) { t.Mode(stage + "/10-a", 0757); }, Verdict::kRefuse,
       "writable by group or others"},
      {"the hook not root's", [&](const Tree& t) { t.Owner(stage + "/10-a", kDaemon); }, Verdict::kRefuse,
       "not owned by root"},
      {"the hook neither root's nor safe: the mode is named",
       [&](const Tree& t) { t.Owner(stage + "/10-a", kDaemon), t.Mode(stage + "/10-a", 0777); },
       Verdict::kRefuse, "writable by group or others"},
      {"a setuid hook of root's: runs", [&](const Tree& t) { t.Mode(stage + "/10-a", 04755); }, Verdict::kRun,
       ""},
      {"the stage's directory writable by its group", [&](const Tree& t) { t.Mode(stage, 0775); },
       Verdict::kRefuse, "R" + stage + " is writable by group or others"},
      {"the stage's directory not root's", [&](const Tree& t) { t.Owner(stage, kDaemon); }, Verdict::kRefuse,
       "R" + stage + " is not owned by root"},
      {"/etc/kestrum-system-update writable by others", [&](const Tree& t) { t.Mode(etc_ksu, 0777); },
       Verdict::kRefuse, "R" + etc_ksu + " is writable by group or others"},
      {"/etc/kestrum-system-update writable by others, sticky",
       [&](const Tree& t) { t.Mode(etc_ksu, 01777); }, Verdict::kRefuse,
       "R" + etc_ksu + " is writable by group or others"},
      {"/etc/kestrum-system-update not root's", [&](const Tree& t) { t.Owner(etc_ksu, kDaemon); },
       Verdict::kRefuse, "R" + etc_ksu + " is not owned by root"},
      {"/etc writable by its group", [](const Tree& t) { t.Mode("/etc", 0770); }, Verdict::kRefuse,
       "R/etc is writable by group or others"},
      {"/etc not root's", [](const Tree& t) { t.Owner("/etc", kDaemon); }, Verdict::kRefuse,
       "R/etc is not owned by root"},
      {"the walk's start writable by others", [](const Tree& t) { t.Mode("", 0777); }, Verdict::kRefuse,
       "R is writable by group or others"},
      {"the walk's start not root's", [](const Tree& t) { t.Owner("", kDaemon); }, Verdict::kRefuse,
       "R is not owned by root"},
      {"two unsafe directories: the upper one is named",
       [&](const Tree& t) { t.Mode("/etc", 0777), t.Owner(stage, kDaemon); }, Verdict::kRefuse,
       "R/etc is writable by group or others"},
      {"an unsafe directory and an unsafe hook: the directory is named",
       [&](const Tree& t) { t.Mode(etc_ksu, 0777), t.Mode(stage + "/10-a", 0777); }, Verdict::kRefuse,
       "R" + etc_ksu + " is writable by group or others"},
      {"the stage's directory a link to a safe one", [&](const Tree& t) { t.Link(stage); }, Verdict::kRefuse,
       "cannot be examined: open R" + stage + ": too many levels of symbolic links"},
      {"/etc/kestrum-system-update a link to a safe one", [&](const Tree& t) { t.Link(etc_ksu); },
       Verdict::kRefuse, "cannot be examined: open R" + etc_ksu + ": too many levels of symbolic links"},
      {"/etc a link to a safe one", [](const Tree& t) { t.Link("/etc"); }, Verdict::kRefuse,
       "cannot be examined: open R/etc: too many levels of symbolic links"},
      {"a dangling link as the stage's directory",
       [&](const Tree& t) { t.Remove(stage), (void)::symlink("/nonexistent", (t / stage).c_str()); },
       Verdict::kRefuse, "cannot be examined: open R" + stage + ": too many levels of symbolic links"},
      {"/etc/kestrum-system-update a file",
       [&](const Tree& t) { t.Remove(etc_ksu), testsupport::WriteFile(t / etc_ksu, ""); }, Verdict::kRefuse,
       "cannot be examined: open R" + etc_ksu + ": not a directory"},
      {"no stage directory", [&](const Tree& t) { t.Remove(stage); }, Verdict::kPassOver, ""},
      {"no /etc/kestrum-system-update, whatever /etc is",
       [&](const Tree& t) { t.Remove(etc_ksu), t.Mode("/etc", 0777); }, Verdict::kPassOver, ""},
      {"the hook gone", [&](const Tree& t) { t.Remove(stage + "/10-a"); }, Verdict::kPassOver, ""},
      {"the hook not executable, under an unsafe directory: no hook",
       [&](const Tree& t) { t.Mode(stage + "/10-a", 0644), t.Mode(etc_ksu, 0777); }, Verdict::kPassOver, ""},
      {"the hook a link to a safe hook: not followed", [&](const Tree& t) { t.Link(stage + "/10-a"); },
       Verdict::kPassOver, ""},
      {"the hook a directory", [&](const Tree& t) { t.Remove(stage + "/10-a"), t.Dir(stage + "/10-a"); },
       Verdict::kPassOver, ""},
      {"the hook a pipe, writable by others",
       [&](const Tree& t) { t.Remove(stage + "/10-a"), ::mkfifo((t / stage + "/10-a").c_str(), 0777); },
       Verdict::kPassOver, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree t;
    c.change(t);
    const HookCheck got = cmd::CheckHook(t.StageDir(), "10-a", t.Top());
    EXPECT_STREQ(Name(got.verdict), Name(c.verdict));
    EXPECT_EQ(InR(got.reason, t), c.reason);
  }
}

// A script's interpreter runs as root with the hook: it is checked from "/"
// as the hook is, a link on its way read and its target checked; env's
// program is checked where the run's PATH finds it. The interpreters lie in
// a scratch directory of the build tree (root's, as the walk needs).
TEST_F(Hooks, AScriptsInterpreterIsCheckedAsTheHook) {
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  const TempDir bin("interp", cwd);
  std::free(cwd);
  ::chmod(bin.path().c_str(), 0755);
  {
    // Only where the build tree itself is root's and closed to others.
    const TempDir probe("probe", bin.path());
    probe.Write("10-probe", "");
    ::chmod((probe / "10-probe").c_str(), 0755);
    ::chmod(probe.path().c_str(), 0755);
    if (cmd::CheckHook(probe.path(), "10-probe").verdict != Verdict::kRun)
      GTEST_SKIP() << "the build tree is not root's alone";
  }
  const std::string& b = bin.path();
  auto exe = [&](const std::string& name, const std::string& text, mode_t mode = 0755, uid_t uid = 0) {
    testsupport::WriteFile(b + "/" + name, text);
    ::chmod((b + "/" + name).c_str(), mode);
    (void)::lchown((b + "/" + name).c_str(), uid, -1);
  };
  exe("good", "#!/bin/sh\n");
  exe("theirs", "#!/bin/sh\n", 0755, kDaemon);
  exe("open", "#!/bin/sh\n", 0777);
  exe("chained", "#!" + b + "/theirs -e\n");
  ::mkdir((b + "/shared").c_str(), 0777);
  ::chmod((b + "/shared").c_str(), 0777);
  exe("shared/interp", "");
  (void)::symlink("good", (b + "/to-good").c_str());
  (void)::symlink((b + "/theirs").c_str(), (b + "/to-theirs").c_str());
  (void)::symlink("shared", (b + "/to-shared").c_str());
  const std::string elf = testsupport::ReadFile("/bin/true");
  const char* saved = std::getenv("PATH");
  const std::string path = saved ? saved : "";
  ::setenv("PATH", (b + ":" + path).c_str(), 1);
  const struct {
    const char* name;
    std::string text;    // the hook's
    std::string reason;  // empty: it runs
  } cases[] = {
      {"an ELF binary: nothing more to check", elf, ""},
      {"/bin/sh of the host (a link on most hosts): runs", "#!/bin/sh\nexit 0\n", ""},
      {"a root's interpreter, blanks before it: runs", "#! \t" + b + "/good -e\n", ""},
      {"an interpreter not root's", "#!" + b + "/theirs\n",
       "interpreter " + b + "/theirs: not owned by root"},
      {"an interpreter writable by others", "#!" + b + "/open\n",
       "interpreter " + b + "/open: writable by group or others"},
      {"an interpreter in a directory anyone may write to", "#!" + b + "/shared/interp\n",
       "interpreter " + b + "/shared/interp: " + b + "/shared is writable by group or others"},
      {"a link to a root's interpreter: runs", "#!" + b + "/to-good\n", ""},
      {"a link to one not root's: its target is named", "#!" + b + "/to-theirs\n",
       "interpreter " + b + "/to-theirs: not owned by root"},
      {"a directory link to an open directory", "#!" + b + "/to-shared/interp\n",
       "interpreter " + b + "/to-shared/interp: " + b + "/shared is writable by group or others"},
      {"an interpreter that is a script of an unsafe one", "#!" + b + "/chained\n",
       "interpreter " + b + "/chained: interpreter " + b + "/theirs: not owned by root"},
      {"env's program, found through PATH", "#!/usr/bin/env -S theirs -x\n",
       "interpreter " + b + "/theirs: not owned by root"},
      {"env's program, a root's one: runs", "#!/usr/bin/env A=1 good\n", ""},
      {"env's program not on PATH: for env to fail", "#!/usr/bin/env no-such-program\n", ""},
      {"a relative interpreter", "#!sh\n", "interpreter sh: cannot be examined: open sh: invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree t;
    testsupport::WriteFile(t.StageDir() + "/10-a", c.text);
    const HookCheck got = cmd::CheckHook(t.StageDir(), "10-a", t.Top());
    EXPECT_STREQ(Name(got.verdict), c.reason.empty() ? "run" : "refuse");
    EXPECT_EQ(got.reason, c.reason);
  }
  ::setenv("PATH", path.c_str(), 1);
}

// The host's own walk starts at "/": the stage directory's full path is
// named, and a path that is not below the walk's start is not examined.
TEST_F(Hooks, TheWalkNamesFullPathsAndStaysBelowItsStart) {
  const Tree t;
  t.Mode(Tree::kStage, 0777);
  // From "/": the tree's top lies in /tmp, which anyone may write to.
  HookCheck got = cmd::CheckHook(t.StageDir(), "10-a");
  EXPECT_STREQ(Name(got.verdict), "refuse");
  struct stat tmp {};
  ASSERT_EQ(::stat("/tmp", &tmp), 0);
  if ((tmp.st_mode & S_IWOTH) != 0) {
    EXPECT_EQ(got.reason, "/tmp is writable by group or others");
  }
  got = cmd::CheckHook(t.StageDir(), "10-a", t.Top());
  EXPECT_EQ(InR(got.reason, t), "R" + std::string(Tree::kStage) + " is writable by group or others");
  // Doubled and trailing slashes name the same directories.
  got = cmd::CheckHook(t.Top() + "//etc/kestrum-system-update/pre-upgrade.d/", "10-a", t.Top());
  EXPECT_EQ(InR(got.reason, t), "R" + std::string(Tree::kStage) + " is writable by group or others");
  got = cmd::CheckHook("/etc/kestrum-system-update/pre-upgrade.d", "10-a", t.Top());
  EXPECT_STREQ(Name(got.verdict), "refuse");
  EXPECT_EQ(got.reason,
            "cannot be examined: open /etc/kestrum-system-update/pre-upgrade.d: invalid argument");
  got = cmd::CheckHook(t.Top() + "x/etc", "10-a", t.Top());
  EXPECT_STREQ(Name(got.verdict), "refuse");
}

// The names of a stage's directory, read through the same walk.
TEST_F(Hooks, TheListingOfAStageDirectory) {
  struct Case {
    const char* name;
    std::function<void(const Tree&)> change;
    Lines names;
    std::string refused;  // with the tree's top as R
  };
  const std::string stage = Tree::kStage;
  const Case cases[] = {
      {"hooks' names in byte order, other names left out",
       [](const Tree& t) {
         for (const char* n : {"20-b", "10-a.dpkg-old", "10-a~", "30.sh", "Z", "-x", ".hidden"}) t.Hook(n);
         t.Dir(std::string(Tree::kStage) + "/15-dir");
       },
       {"-x", "10-a", "15-dir", "20-b", "Z"},
       ""},
      {"an unsafe directory above: listed all the same (the hooks are refused)",
       [](const Tree& t) { t.Mode("/etc", 0777); },
       {"10-a"},
       ""},
      {"an empty stage directory", [&](const Tree& t) { t.Remove(stage + "/10-a"); }, {}, ""},
      {"no stage directory", [&](const Tree& t) { t.Remove(stage); }, {}, ""},
      {"no /etc", [](const Tree& t) { t.Remove("/etc"); }, {}, ""},
      {"the stage directory a link",
       [&](const Tree& t) { t.Link(stage); },
       {},
       "cannot be examined: open R" + stage + ": too many levels of symbolic links"},
      {"the stage directory a file",
       [&](const Tree& t) { t.Remove(stage), testsupport::WriteFile(t / stage, "#!/bin/sh\n"); },
       {},
       "cannot be examined: open R" + stage + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree t;
    c.change(t);
    const cmd::HookNames got = cmd::ListHooks(t.StageDir(), t.Top());
    EXPECT_EQ(got.names, c.names);
    EXPECT_EQ(InR(got.refused, t), c.refused);
  }
}

// Clears CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from this process's
// effective set: root then meets the modes as other users do.
bool DropTheBypassOfModes() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (const unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
    data[cap / 32].effective &= ~(1u << (cap % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// A stage directory that exists but cannot be read: refused, not taken for
// one without hooks. Root reads any directory, so the child that looks
// gives up its bypass of the modes first.
TEST_F(Hooks, AStageDirectoryThatCannotBeReadIsRefused) {
  const Tree t;
  t.Mode(Tree::kStage, 0);
  const testsupport::Ended ended = testsupport::RunToExit([&t] {
    if (!DropTheBypassOfModes()) ::_exit(2);
    const cmd::HookNames listed = cmd::ListHooks(t.StageDir(), t.Top());
    const HookCheck check = cmd::CheckHook(t.StageDir(), "10-a", t.Top());
    std::printf("%zu\n%s\n%s %s\n", listed.names.size(), listed.refused.c_str(), Name(check.verdict),
                check.reason.c_str());
    std::fflush(stdout);
    ::_exit(0);
  });
  ASSERT_EQ(ended.status, 0);
  const std::string open_error =
      "cannot be examined: open R" + std::string(Tree::kStage) + ": permission denied";
  EXPECT_EQ(InR(ended.out, t), "0\n" + open_error + "\nrefuse " + open_error + "\n");
}

// A stage: its lines, what it runs, its result and the metrics' series.
struct StageRun {
  bool ok = false;
  Lines log, calls;
  std::string metrics;
};

class HookStage : public Hooks {
 protected:
  // Runs the pre-upgrade stage of `t` in a child, with the metrics recorded.
  StageRun Run(const Tree& t) {
    runner_.ClearCalls();
    const TempDir files("hook-metrics");
    const std::string file = files / "kestrum_system_update.prom";
    const testsupport::Ended ended = testsupport::RunToExit([&] {
      cmd::metrics::Begin(file.c_str());
      const bool ok = cmd::RunHooks(cmd::Stage::kPreUpgrade, t.StageDir(), {}, {}, t.Top());
      cmd::metrics::Finish(cmd::metrics::Ending::kReturn, 0);
      std::fflush(nullptr);
      ::_exit(ok ? 10 : 11);
    });
    StageRun r;
    r.ok = ended.status == 10;
    EXPECT_TRUE(ended.status == 10 || ended.status == 11) << ended.status << ended.err;
    for (const std::string& m : testsupport::Messages(ended.err)) r.log.push_back(InR(m, t));
    for (const std::string& c : runner_.Calls()) r.calls.push_back(InR(c, t));
    r.metrics = testsupport::ReadFile(file);
    return r;
  }
  testsupport::FakeRunner runner_;
};

const std::string kStageDir = "R" + std::string(Tree::kStage);
const std::string kFailed = "kestrum_system_update_last_hook_failed{stage=\"pre-upgrade\"} 1\n";
const std::string kPassed = "kestrum_system_update_last_hook_failed{stage=\"pre-upgrade\"} 0\n";

TEST_F(HookStage, ARefusedHookFailsItsStageAndTheLaterOnesDoNotRun) {
  const Tree t;
  t.Hook("20-b");
  t.Hook("30-c");
  t.Owner(std::string(Tree::kStage) + "/20-b", kDaemon);
  const StageRun r = Run(t);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.log, (Lines{"Running pre-upgrade hook 10-a",
                          "Refusing hook " + kStageDir + "/20-b: not owned by root"}));
  EXPECT_EQ(r.calls, Lines{"'" + kStageDir + "/10-a' KESTRUM_HOOK_STAGE=pre-upgrade"});
  EXPECT_NE(r.metrics.find(kFailed), std::string::npos) << r.metrics;
}

TEST_F(HookStage, AnUnsafeDirectoryAboveRefusesTheFirstHook) {
  const Tree t;
  t.Hook("20-b");
  t.Mode("/etc/kestrum-system-update", 0777);
  const StageRun r = Run(t);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.log, Lines{"Refusing hook " + kStageDir +
                         "/10-a: R/etc/kestrum-system-update is writable by group or others"});
  EXPECT_TRUE(r.calls.empty());
  EXPECT_NE(r.metrics.find(kFailed), std::string::npos) << r.metrics;
}

TEST_F(HookStage, AStageDirectoryThatCannotBeOpenedIsRefusedByItsPath) {
  const Tree t;
  t.Link(Tree::kStage);
  const StageRun r = Run(t);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.log, Lines{"Refusing hook " + kStageDir + ": cannot be examined: open " + kStageDir +
                         ": too many levels of symbolic links"});
  EXPECT_TRUE(r.calls.empty());
  EXPECT_NE(r.metrics.find(kFailed), std::string::npos) << r.metrics;
}

// What is not a hook is passed over without a line, under an unsafe
// directory too; with nothing run the stage reports nothing.
TEST_F(HookStage, FilesThatAreNotHooksChangeNothing) {
  for (const bool unsafe_above : {false, true}) {
    SCOPED_TRACE(unsafe_above ? "under an unsafe directory" : "under safe directories");
    const Tree t;
    t.Hook("10-a", 0644);
    t.Hook("20-b.dpkg-old");
    t.Link(std::string(Tree::kStage) + "/10-a");
    if (unsafe_above) t.Mode("/etc", 0777);
    const StageRun r = Run(t);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.log.empty()) << r.log.front();
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(r.metrics.find("last_hook_failed{stage=\"pre-upgrade\"}"), std::string::npos) << r.metrics;
  }
  const Tree t;
  t.Remove(Tree::kStage);
  t.Mode("/etc/kestrum-system-update", 0777);
  const StageRun r = Run(t);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.log.empty());
}

// Each hook is checked at its turn: an earlier hook runs as root and may
// change a later one, or the directories above it.
TEST_F(HookStage, EachHookIsCheckedRightBeforeItStarts) {
  struct Case {
    const char* name;
    std::string first;  // the first hook's body
    std::string refused;
  };
  const Case cases[] = {
      {"the first hook opens the second to its group", "chmod 0775 \"${0%/*}/20-b\"",
       "Refusing hook " + kStageDir + "/20-b: writable by group or others"},
      {"the first hook opens the directory above to everyone", "chmod 0777 \"${0%/*}/..\"",
       "Refusing hook " + kStageDir + "/20-b: R/etc/kestrum-system-update is writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree t;
    testsupport::WriteFile(t.StageDir() + "/10-a", "#!/bin/sh\n" + c.first + "\n");
    t.Hook("20-b");
    runner_.RunForReal([](const std::string& line) { return line.find("/10-a'") != std::string::npos; });
    const StageRun r = Run(t);
    runner_.RunForReal({});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.log, (Lines{"Running pre-upgrade hook 10-a", c.refused}));
  }
}

TEST_F(HookStage, HooksThatPassAllRunInOrder) {
  const Tree t;
  t.Hook("20-b");
  const StageRun r = Run(t);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.log, (Lines{"Running pre-upgrade hook 10-a", "Running pre-upgrade hook 20-b"}));
  EXPECT_EQ(r.calls.size(), 2u);
  EXPECT_NE(r.metrics.find(kPassed), std::string::npos) << r.metrics;
}

}  // namespace
