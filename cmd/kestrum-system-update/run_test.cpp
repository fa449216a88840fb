// The whole run in-process: every way a run ends, over a fake command
// runner, a fake management API client and a scratch directory for the
// host's files. Each run goes in a child of its own (the run ends the
// process at most of its stops).
#include "cmd/kestrum-system-update/run.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cmd/kestrum-system-update/hooks.h"
#include "cmd/kestrum-system-update/metrics.h"
#include "tests/support/fake_runner.h"
#include "tests/support/live_process.h"
#include "tests/support/run_to_exit.h"
#include "tests/support/temp_dir.h"
#include "util/file.h"
#include "util/process.h"

namespace {

using testsupport::Exits;
using testsupport::Messages;
using testsupport::Reply;
using testsupport::RunToExit;
using testsupport::Succeeds;
using testsupport::TempDir;
using Lines = std::vector<std::string>;

// The exit status of a child whose run returned (0 + this).
constexpr int kReturnedFrom = 50;

// This boot's id on the scratch host.
constexpr const char* kBootId = "6a1e3f0c-8d2b-4c55-9b0e-2f7d4c1a9e33";

util::Response Answer(int status, std::string body) {
  auto data = std::make_shared<std::string>(std::move(body));
  return util::Response{status, util::Body(
                                    [data](char* buf, size_t n) -> util::Result<size_t> {
                                      const size_t k = std::min(n, data->size());
                                      std::copy(data->begin(), data->begin() + static_cast<long>(k), buf);
                                      data->erase(0, k);
                                      return k;
                                    },
                                    [] {})};
}

using Exchange = std::function<util::Result<util::Response>()>;

class FakeClient : public api::KestrumClient {
 public:
  FakeClient(Exchange status, Exchange close) : status_(std::move(status)), close_(std::move(close)) {}
  util::Result<util::Response> CloseServiceWindow() override { return close_(); }
  util::Result<util::Response> FetchServiceWindowStatus() override { return status_(); }

 private:
  Exchange status_, close_;
};

const Exchange kOpen = [] { return Answer(200, R"({"data": "yes"})"); };
const Exchange kClosed = [] { return Answer(200, R"({"data": "no"})"); };
const Exchange kAccepted = [] { return Answer(204, ""); };

// The log of a whole run, by the steps it passes.
const Lines kStart = {"Starting Kestrum System Update Script"};
const Lines kNoop = {"Service window is active, going ahead", "Running puppet agent in 'noop' mode",
                     "Completed puppet agent run",
                     "Everything is fine with puppet agent run, let's continue."};
const Lines kUpdate = {"Successfully Disabled Puppet", "Running apt update/upgrade/autoremove"};
// A completed upgrade's patch state on this host: nothing pending, no reboot asked for.
const Lines kAssess = {"Updates still pending: 0", "Reboot required by the distribution: no",
                       "Processes using replaced files: 0"};
const Lines kAssessReboot = {"Updates still pending: 0", "Reboot required by the distribution: yes",
                             "Processes using replaced files: 0"};
const std::string kRequired = "The distribution requires a reboot, so going ahead with reboot now";
const Lines kClose = {"Service window is closed now for this respective node"};
const Lines kCleanup = {"Successfully Enabled Puppet", "Ending Kestrum System Update Script"};
const std::string kNewer = "Looks like newer kernel is installed, so going ahead with reboot now";
// Right before it, on a host whose boot loader keeps no environment block (the scratch directory's).
const std::string kNoFallback = "No fallback kernel for this reboot: no GRUB environment block";
const std::string kOurLock =
    R"({"disabled_message":"Puppet has been disabled by the kestrum-system-update script."})";
const std::string kTakeOver = "Puppet was left disabled by an interrupted run of this script, taking over";
const std::string kAnotherRun = "Another run of this script is in progress, exiting";
const std::string kDisabled = "Puppet has been disabled, exiting";

// The commands, likewise.
const std::string kCaQuery = "dpkg-query -W ca-certificates openssl";
const std::string kNoopRun = "puppet agent -t --noop --detailed-exitcodes";
const std::string kDisable =
    "puppet agent --disable 'Puppet has been disabled by the kestrum-system-update script.'";
const std::string kEnable = "puppet agent --enable";
const Lines kUpgrade = {"dpkg --configure -a --force-confdef --force-confold", "apt-get update",
                        "apt-get upgrade -y --with-new-pkgs -o Dpkg::Options::=--force-confdef -o "
                        "Dpkg::Options::=--force-confold -o DPkg::Lock::Timeout=600"};
const std::string kAutoremove = "apt-get autoremove -y";
const std::string kAptList = "apt list --upgradable";

Lines Join(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Where the scratch directory of a run goes. A hook runs only when no user
// but root can change any directory on its path from "/", so the scratch
// directory must lie where only root can: not in /tmp, which anyone may
// write to. The first such place of the test's working directory (the build
// tree, where ctest runs it), /run and /var/lib; /tmp where none is (not
// root: the hooks are refused).
const std::string& ScratchParent() {
  static const std::string parent = [] {
    std::vector<std::string> places;
    if (char* cwd = ::getcwd(nullptr, 0)) places.emplace_back(cwd), std::free(cwd);
    places.insert(places.end(), {"/run", "/var/lib"});
    for (const std::string& place : places) {
      try {
        const TempDir probe("probe", place);
        probe.Write("10-probe", "");
        ::chmod((probe / "10-probe").c_str(), 0755);
        if (cmd::CheckHook(probe.path(), "10-probe").verdict == cmd::HookCheck::Verdict::kRun) return place;
      } catch (const std::runtime_error&) {
        // Not writable here.
      }
    }
    return std::string("/tmp");
  }();
  return parent;
}

// One run's host: what it answers and what it holds, and what the run shows.
struct Scenario {
  explicit Scenario(const char* n) : name(n) {}
  Scenario& Status(Exchange e) { return status = std::move(e), *this; }
  Scenario& Close(Exchange e) { return close = std::move(e), *this; }
  Scenario& Replies(const std::string& line, Reply reply) { return replies[line] = std::move(reply), *this; }
  // The agent's disable lock, holding `text`.
  Scenario& DisableLock(std::string text = "{}") { return disabled_lock = std::move(text), *this; }
  // The catalog-run lock of a live agent.
  Scenario& AgentBusy() { return catalog_lock = "4242\n", agent_comm = "puppet", *this; }
  // A catalog-run lock holding `text`, and process 4242 named `comm` (empty: no such process).
  Scenario& CatalogLock(std::string text, std::string comm) {
    return catalog_lock = std::move(text), agent_comm = std::move(comm), *this;
  }
  // Another process holds the run lock.
  Scenario& RunLockHeld() { return run_lock_held = true, *this; }
  // The run lock at `path` instead of one in the scratch directory.
  Scenario& RunLock(std::string path) { return run_lock = std::move(path), *this; }
  // Whether the run lock is held (by the run) is looked at when the command `line` starts.
  Scenario& RunLockSeenAt(std::string line) { return run_lock_seen_at = std::move(line), *this; }
  Scenario& Boot(std::vector<std::string> images) { return boot = std::move(images), *this; }
  Scenario& RootFree(uint64_t bytes) { return root_free = bytes, *this; }
  Scenario& NoReboot() { return no_reboot = true, *this; }
  // /run/reboot-required present, and KESTRUM_REBOOT_WHEN_REQUIRED's value (nullptr: unset).
  Scenario& RebootRequired(const char* setting) { return reboot_flag = true, when_required = setting, *this; }
  Scenario& OsRelease(std::string text) { return os_release = std::move(text), *this; }
  // dnf's package-database lock holds `text`.
  Scenario& DnfLock(std::string text) { return dnf_lock = std::move(text), *this; }
  // A hook file (mode 0755) at `path` below the case's directory ("pre-upgrade.d/10-drain").
  Scenario& Hook(const std::string& path, std::string text) { return hooks[path] = std::move(text), *this; }
  // The reboot record's text, and the kernel remembered as one that did not boot.
  Scenario& Record(std::string text) { return record = std::move(text), *this; }
  Scenario& Unbootable(std::string version) { return unbootable = std::move(version), *this; }
  // The mode of a stage's directory ("pre-upgrade.d").
  Scenario& DirMode(const std::string& dir, mode_t mode) { return dir_modes[dir] = mode, *this; }
  // A regular file in place of a stage's directory ("post-reboot.d").
  Scenario& StageFile(const std::string& stage) { return stage_files.push_back(stage), *this; }
  // The mode of a hook file ("pre-reboot.d/10-drain"), instead of 0755.
  Scenario& HookMode(const std::string& path, mode_t mode) { return hook_modes[path] = mode, *this; }
  // The clock of the hooks' bound.
  Scenario& Clock(util::exec::Clock c) { return clock = std::move(c), *this; }
  // The wall clock of the reboot record, standing at `now`.
  Scenario& WallClock(long long now) { return wall_clock = now, *this; }
  // The boot clock, standing at `now` seconds since the boot.
  Scenario& BootClock(long long now) { return boot_clock = now, *this; }
  // This boot's id cannot be read.
  Scenario& NoBootId() { return boot_id = false, *this; }
  // The hooks run for real (through the system runner); all other commands are the fake's.
  Scenario& RealHooks() { return real_hooks = true, *this; }
  // The run records to the metrics file `path`, as main has it do.
  Scenario& Metrics(std::string path) { return metrics = std::move(path), *this; }
  // Exit status (or kReturnedFrom + the returned one), log messages and commands.
  Scenario& Shows(int code, Lines messages, Lines commands, int agent_waits = 0) {
    status_code = code, log = std::move(messages), calls = std::move(commands), pauses = agent_waits;
    return *this;
  }

  const char* name;
  Exchange status = kOpen;
  Exchange close = kAccepted;
  std::map<std::string, Reply> replies;      // by command line; others succeed silently
  std::optional<std::string> disabled_lock;  // none: no such file
  std::optional<std::string> catalog_lock;   // none: no such file
  std::string agent_comm;
  bool run_lock_held = false;
  std::string run_lock;                                         // empty: run.lock in the scratch directory
  std::string run_lock_seen_at;                                 // empty: nowhere
  std::vector<std::string> boot = {"vmlinuz-5.10.0-26-amd64"};  // the running kernel's
  uint64_t root_free = 1ull << 32;
  bool no_reboot = false;
  bool reboot_flag = false;
  const char* when_required = nullptr;
  std::string os_release = "NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"11\"\n";
  std::optional<std::string> dnf_lock;  // none: no such file
  std::string metrics;                  // empty: no metrics file
  std::map<std::string, std::string> hooks;
  std::map<std::string, mode_t> dir_modes;
  std::map<std::string, mode_t> hook_modes;
  std::vector<std::string> stage_files;
  std::optional<std::string> record, unbootable;  // none: no such file
  util::exec::Clock clock;
  std::optional<long long> wall_clock;  // none: the real one
  long long boot_clock = 5000;
  bool boot_id = true;
  bool real_hooks = false;
  int status_code = -1;
  Lines log, calls;
  int pauses = 0;
};

class Run : public ::testing::Test {
 protected:
  testsupport::Ended RunOn(const Scenario& s) {
    runner_.ClearCalls();
    TempDir dir("run", ScratchParent());
    dir_ = dir.path();
    // Replies are looked up with the case's directory shown as "D".
    const std::string run_lock = s.run_lock.empty() ? dir / "run.lock" : s.run_lock;
    const std::string lock_seen = dir / "lock-seen";
    runner_.Answer([&s, this, run_lock, lock_seen](const std::string& line) {
      // Another open of the file cannot take the lock while the run holds it.
      if (!s.run_lock_seen_at.empty() && InD(line) == s.run_lock_seen_at)
        std::ofstream(lock_seen) << (util::LockFile(run_lock).state == util::LockState::kHeld ? "held"
                                                                                              : "free");
      const auto it = s.replies.find(InD(line));
      if (it != s.replies.end()) return it->second;
      if (line == "uname -r") return Succeeds("5.10.0-26-amd64\n");
      return Succeeds();
    });
    runner_.RunForReal(s.real_hooks
                           ? [](const std::string& line) { return line.find(".d/") != std::string::npos; }
                           : testsupport::FakeRunner::Filter());
    const std::string state = dir / "state";
    ::mkdir(state.c_str(), 0755);
    ::mkdir((dir / "boot").c_str(), 0755);
    for (const std::string& image : s.boot) dir.Write("boot/" + image, "image");
    if (s.disabled_lock) dir.Write("state/agent_disabled.lock", *s.disabled_lock);
    if (s.catalog_lock) dir.Write("state/agent_catalog_run.lock", *s.catalog_lock);
    dir.Write("os-release", s.os_release);
    if (s.dnf_lock) dir.Write("rpmdb_lock.pid", *s.dnf_lock);
    dir.Write("passwd", "root:x:" + std::to_string(::getuid()) + ":0:root:/root:/bin/bash\n");

    cmd::HostAccess host;
    host.runner = &runner_;
    host.client = [&s] { return std::make_unique<FakeClient>(s.status, s.close); };
    host.os_release = dir / "os-release";
    host.passwd = dir / "passwd";
    host.disabled_lock = state + "/agent_disabled.lock";
    host.catalog_lock = state + "/agent_catalog_run.lock";
    host.boot_dir = dir / "boot";
    host.partitions = [] {
      return disk::Partitions(std::vector<disk::Partition>{{"/dev/vda1", "/", "ext4", "rw"}});
    };
    host.free_space = [&s](const std::string&) { return util::Result<uint64_t>(s.root_free); };
    // A lock file that does not exist, and dnf's lock as the case wrote it.
    host.package_locks.debian = {{pkglock::Kind::kFcntl, dir / "lock-frontend"}};
    host.package_locks.red_hat = {{pkglock::Kind::kPidFile, dir / "rpmdb_lock.pid"}};
    const std::string pauses = dir / "pauses";
    host.pause = [pauses](int seconds) { std::ofstream(pauses, std::ios::app) << seconds << "\n"; };
    ::mkdir((dir / "proc").c_str(), 0755);
    if (!s.agent_comm.empty()) {
      ::mkdir((dir / "proc/4242").c_str(), 0755);
      dir.Write("proc/4242/comm", s.agent_comm + "\n");
      dir.Write("proc/4242/cmdline", "/usr/bin/ruby");
    }
    host.proc_root = dir / "proc";
    host.run_lock = run_lock;
    // The other run's lock lasts as long as this test's descriptor.
    const util::FileLock other = s.run_lock_held ? util::LockFile(host.run_lock) : util::FileLock{};
    if (s.run_lock_held && other.state != util::LockState::kTaken) throw std::runtime_error(other.reason);
    host.reboot_flag = dir / "reboot-required";
    if (s.reboot_flag) dir.Write("reboot-required", "*** System restart required ***\n");
    for (const char* stage : {"pre-upgrade.d", "pre-reboot.d", "post-reboot.d"})
      ::mkdir((dir / stage).c_str(), 0755);
    for (const std::string& stage : s.stage_files) {
      ::rmdir((dir / stage).c_str());
      dir.Write(stage, "");
    }
    for (const auto& [path, text] : s.hooks) {
      dir.Write(path, text);
      const auto mode = s.hook_modes.find(path);
      ::chmod((dir / path).c_str(), mode == s.hook_modes.end() ? 0755 : mode->second);
    }
    for (const auto& [stage, mode] : s.dir_modes) ::chmod((dir / stage).c_str(), mode);
    host.pre_upgrade_hooks = dir / "pre-upgrade.d";
    host.pre_reboot_hooks = dir / "pre-reboot.d";
    host.post_reboot_hooks = dir / "post-reboot.d";
    host.reboot_record = state + "/reboot";
    host.unbootable_kernel = state + "/unbootable-kernel";
    if (s.record) dir.Write("state/reboot", *s.record);
    if (s.unbootable) dir.Write("state/unbootable-kernel", *s.unbootable);
    host.boot_loader_root = dir / "root";
    host.boot_id = s.boot_id ? dir.Write("boot_id", std::string(kBootId) + "\n") : dir / "boot_id";
    host.clock = s.clock;
    if (s.wall_clock) host.wall_clock = [now = *s.wall_clock] { return now; };
    host.boot_clock = [now = s.boot_clock] { return now; };
    host.passed_record = dir / "passed";

    util::flags::Options options;
    options.no_reboot = s.no_reboot;
    testsupport::Ended ended = RunToExit([&] {
      for (const char* name : {"ID", "VERSION_ID", "NAME", "DEBIAN_FRONTEND", "KESTRUM_REBOOT_WHEN_REQUIRED"})
        ::unsetenv(name);
      if (s.when_required != nullptr) ::setenv("KESTRUM_REBOOT_WHEN_REQUIRED", s.when_required, 1);
      ::setenv("PUPPETCERT", "/nonexistent/cert.pem", 1);
      ::setenv("PUPPETPRIVKEY", "/nonexistent/key.pem", 1);
      if (!s.metrics.empty()) cmd::metrics::Begin(s.metrics.c_str());
      const int status = cmd::Run(options, host);
      if (!s.metrics.empty()) cmd::metrics::Finish(cmd::metrics::Ending::kReturn, status);
      std::fflush(nullptr);
      ::_exit(kReturnedFrom + status);
    });
    const std::string paused = testsupport::ReadFile(pauses);
    pauses_ = static_cast<int>(std::count(paused.begin(), paused.end(), '\n'));
    struct stat st {};
    lock_made_ = ::stat((dir / "lock-frontend").c_str(), &st) == 0;
    record_after_ = util::ReadSmallFile(dir / "state/reboot", 1 << 16);
    unbootable_after_ = util::ReadSmallFile(dir / "state/unbootable-kernel", 1 << 16);
    lock_seen_ = util::ReadSmallFile(lock_seen, 16);
    return ended;
  }

  // The pauses of the agent wait and the package managers' wait in the last run.
  int Pauses() const { return pauses_; }
  // Whether the last run made a package manager's lock file.
  bool LockMade() const { return lock_made_; }
  // The run lock's state at the command of Scenario::RunLockSeenAt: "held", "free"; none: not run.
  std::optional<std::string> RunLockSeen() const { return lock_seen_; }
  // `text` with the last case's directory shown as "D".
  std::string InD(std::string text) const {
    for (size_t at; !dir_.empty() && (at = text.find(dir_)) != std::string::npos;)
      text.replace(at, dir_.size(), "D");
    return text;
  }
  std::vector<std::string> CallsInD() const {
    std::vector<std::string> calls = runner_.Calls();
    for (std::string& c : calls) c = InD(c);
    return calls;
  }

  testsupport::FakeRunner runner_;
  int pauses_ = 0;
  bool lock_made_ = false;
  std::string dir_;
  std::optional<std::string> record_after_, unbootable_after_;  // the files after the last run
  std::optional<std::string> lock_seen_;
};

TEST_F(Run, EachWayARunEnds) {
  const Lines through_upgrade = Join({{kCaQuery, kNoopRun, kDisable}, kUpgrade});
  const Lines full = Join({through_upgrade, {kAutoremove, kAptList, "uname -r"}});
  const std::vector<std::string> newer = {"vmlinuz-5.10.0-26-amd64", "vmlinuz-5.10.0-28-amd64"};
  const Scenario cases[] = {
      Scenario("the disable lock: a plain stop before the window query")
          .DisableLock()
          .Shows(0, Join({kStart, {"Puppet has been disabled, exiting"}}), {kCaQuery}),
      Scenario("an administrator's disable lock: a plain stop")
          .DisableLock(R"({"disabled_message":"kernel work, ask alice"})")
          .Shows(0, Join({kStart, {kDisabled}}), {kCaQuery}),
      Scenario("a disable lock without a message: a plain stop")
          .DisableLock(R"({"disabled_at":"2026-12-17"})")
          .Shows(0, Join({kStart, {kDisabled}}), {kCaQuery}),
      Scenario("a disable lock with this program's reason but not as JSON: a plain stop")
          .DisableLock("Puppet has been disabled by the kestrum-system-update script.")
          .Shows(0, Join({kStart, {kDisabled}}), {kCaQuery}),
      Scenario("a disable lock with this program's reason in a longer message: a plain stop")
          .DisableLock(
              R"x({"disabled_message":"Puppet has been disabled by the kestrum-system-update script. (alice)"})x")
          .Shows(0, Join({kStart, {kDisabled}}), {kCaQuery}),
      Scenario("the disable lock of an interrupted run: taken over, the run finishes its work")
          .DisableLock(kOurLock)
          .Shows(kReturnedFrom,
                 Join({kStart,
                       {kTakeOver, "Successfully Enabled Puppet"},
                       kNoop,
                       kUpdate,
                       kAssess,
                       kClose,
                       kCleanup}),
                 Join({{kCaQuery, kEnable}, Lines(full.begin() + 1, full.end()), {kEnable}})),
      Scenario("the disable lock of an interrupted run, the enable fails: a plain stop")
          .DisableLock(kOurLock)
          .Replies(kEnable, Exits(1))
          .Shows(0, Join({kStart, {kTakeOver, "Failed To Enable Puppet", kDisabled}}), {kCaQuery, kEnable}),
      Scenario("another run holds the run lock: a stop that touches nothing")
          .RunLockHeld()
          .Shows(0, Join({kStart, {kAnotherRun}}), {}),
      Scenario("another run holds the run lock and the agent is disabled by it: no take-over")
          .RunLockHeld()
          .DisableLock(kOurLock)
          .Shows(0, Join({kStart, {kAnotherRun}}), {}),
      Scenario("another run holds the run lock, the CA packages missing: nothing installed")
          .RunLockHeld()
          .Replies(kCaQuery, Exits(1))
          .Shows(0, Join({kStart, {kAnotherRun}}), {}),
      Scenario("another run holds the run lock on a release not supported: no fatal line")
          .RunLockHeld()
          .OsRelease("NAME=Fedora\nID=fedora\nVERSION_ID=39\n")
          .Shows(0, Join({kStart, {kAnotherRun}}), {}),
      Scenario("another run holds the run lock, os-release without NAME: no fatal line")
          .RunLockHeld()
          .OsRelease("ID=debian\nVERSION_ID=\"11\"\n")
          .Shows(0, Join({kStart, {kAnotherRun}}), {}),
      Scenario("the CA packages missing: installed under the run lock, before the start line")
          .Replies(kCaQuery, Exits(1))
          .RunLockSeenAt("apt install -y ca-certificates")
          .Shows(kReturnedFrom, Join({kStart, kNoop, kUpdate, kAssess, kClose, kCleanup}),
                 Join({{kCaQuery, "apt update", "apt install -y ca-certificates"},
                       Lines(full.begin() + 1, full.end()),
                       {kEnable}})),
      Scenario("a release not supported under the run lock: its fatal line")
          .OsRelease("NAME=Fedora\nID=fedora\nVERSION_ID=39\n")
          .Shows(1, {"Unknown distribution"}, {}),
      Scenario("the run lock cannot be taken: the run goes on")
          .RunLock("/nonexistent/kestrum-system-update.lock")
          .Shows(kReturnedFrom,
                 Join({kStart,
                       {"Failed to take the run lock: open /nonexistent/kestrum-system-update.lock: no such "
                        "file or directory"},
                       kNoop,
                       kUpdate,
                       kAssess,
                       kClose,
                       kCleanup}),
                 Join({full, {kEnable}})),
      Scenario("the run lock cannot be taken: a dead run cannot be told from a live one, no take-over")
          .RunLock("/nonexistent/kestrum-system-update.lock")
          .DisableLock(kOurLock)
          .Shows(0,
                 Join({kStart,
                       {"Failed to take the run lock: open /nonexistent/kestrum-system-update.lock: no such "
                        "file or directory",
                        kDisabled}}),
                 {kCaQuery}),
      Scenario("the catalog-run lock of an agent that died: no wait")
          .CatalogLock("4242\n", "")
          .Shows(kReturnedFrom, Join({kStart, kNoop, kUpdate, kAssess, kClose, kCleanup}),
                 Join({full, {kEnable}})),
      Scenario("the catalog-run lock names a process that is no agent: no wait")
          .CatalogLock("4242\n", "sshd")
          .Shows(kReturnedFrom, Join({kStart, kNoop, kUpdate, kAssess, kClose, kCleanup}),
                 Join({full, {kEnable}})),
      Scenario("a catalog-run lock without a process id: no wait")
          .CatalogLock("", "puppet")
          .Shows(kReturnedFrom, Join({kStart, kNoop, kUpdate, kAssess, kClose, kCleanup}),
                 Join({full, {kEnable}})),
      Scenario("the window not open: a plain stop")
          .Status(kClosed)
          .Shows(0, Join({kStart, {"Exiting, Service window is NOT active"}}), {kCaQuery}),
      Scenario("the API fails: clean-up")
          .Status([] { return util::Result<util::Response>(util::Error{"connection refused"}); })
          .Shows(
              0,
              Join({kStart, {"unexpected error fetching service window url: connection refused"}, kCleanup}),
              {kCaQuery, kEnable}),
      Scenario("an agent run busy for 600 s: a plain stop")
          .AgentBusy()
          .Shows(0, Join({kStart, {"Service window is active, going ahead", "Puppet is running, aborting"}}),
                 {kCaQuery}, 120),
      Scenario("the no-op run reports pending changes: a plain stop")
          .Replies(kNoopRun, Exits(4))
          .Shows(0,
                 Join({kStart,
                       {"Service window is active, going ahead", "Running puppet agent in 'noop' mode",
                        "exit status 4", "Completed puppet agent run",
                        "Puppet has pending changes, aborting."}}),
                 {kCaQuery, kNoopRun}),
      Scenario("the upgrade fails: clean-up, the window left open")
          .Replies(kUpgrade[2], Exits(100))
          .Shows(0, Join({kStart, kNoop, kUpdate, {"exiting, apt update failed"}, kCleanup}),
                 Join({through_upgrade, {kEnable}})),
      Scenario("the upgrade is killed: a fatal line, the agent left disabled")
          .Replies(kUpgrade[2], testsupport::Signalled("killed"))
          .Shows(1, Join({kStart, kNoop, kUpdate, {"signal: killed"}}), through_upgrade),
      Scenario("the close fails: clean-up, no kernel steps")
          .Close([] { return Answer(500, "no"); })
          .Shows(0,
                 Join({kStart,
                       kNoop,
                       kUpdate,
                       kAssess,
                       {"Closing service window failed, wrong response code from API 500"},
                       kCleanup}),
                 Join({through_upgrade, {kAutoremove, kAptList, kEnable}})),
      Scenario("/ short of space: clean-up, no reboot")
          .Boot(newer)
          .RootFree(100000000)
          .Shows(0,
                 Join({kStart,
                       kNoop,
                       kUpdate,
                       kAssess,
                       kClose,
                       {"/ has 100000000 bytes of space left, exiting"},
                       kCleanup}),
                 Join({full, {kEnable}})),
      Scenario("the kernel current: the normal return")
          .Shows(kReturnedFrom, Join({kStart, kNoop, kUpdate, kAssess, kClose, kCleanup}),
                 Join({full, {kEnable}})),
      Scenario("a newer kernel: clean-up, reboot, clean-up")
          .Boot(newer)
          .Shows(kReturnedFrom,
                 Join({kStart, kNoop, kUpdate, kAssess, kClose, kCleanup, {kNoFallback, kNewer}, kCleanup}),
                 Join({full, {kEnable, "reboot", kEnable}})),
      Scenario("a newer kernel with -no-reboot: no reboot command")
          .Boot(newer)
          .NoReboot()
          .Shows(kReturnedFrom, Join({kStart, kNoop, kUpdate, kAssess, kClose, kCleanup, {kNewer}, kCleanup}),
                 Join({full, {kEnable, kEnable}})),
      Scenario("no kernel image: no kernel steps")
          .Boot({})
          .Shows(kReturnedFrom,
                 Join({kStart,
                       kNoop,
                       kUpdate,
                       kAssess,
                       {"Looks like no kernel is installed on the node"},
                       kClose,
                       kCleanup}),
                 Join({through_upgrade, {kAutoremove, kAptList, kEnable}})),
      Scenario("the distribution asks for a reboot and the setting allows it: clean-up, reboot, clean-up")
          .RebootRequired("yes")
          .Shows(kReturnedFrom,
                 Join({kStart, kNoop, kUpdate, kAssessReboot, kClose, kCleanup, {kRequired}, kCleanup}),
                 Join({full, {kEnable, "reboot", kEnable}})),
      Scenario("the distribution asks for a reboot, with -no-reboot: no reboot command")
          .RebootRequired("yes")
          .NoReboot()
          .Shows(kReturnedFrom,
                 Join({kStart, kNoop, kUpdate, kAssessReboot, kClose, kCleanup, {kRequired}, kCleanup}),
                 Join({full, {kEnable, kEnable}})),
      Scenario("the distribution asks for a reboot, the setting not exactly yes: the normal return")
          .RebootRequired("YES")
          .Shows(kReturnedFrom, Join({kStart, kNoop, kUpdate, kAssessReboot, kClose, kCleanup}),
                 Join({full, {kEnable}})),
      Scenario("the distribution asks for a reboot, the setting unset: the normal return")
          .RebootRequired(nullptr)
          .Shows(kReturnedFrom, Join({kStart, kNoop, kUpdate, kAssessReboot, kClose, kCleanup}),
                 Join({full, {kEnable}})),
      Scenario("a newer kernel when the distribution asks too: the kernel's reboot")
          .Boot(newer)
          .RebootRequired("yes")
          .Shows(
              kReturnedFrom,
              Join(
                  {kStart, kNoop, kUpdate, kAssessReboot, kClose, kCleanup, {kNoFallback, kNewer}, kCleanup}),
              Join({full, {kEnable, "reboot", kEnable}})),
      Scenario("the distribution asks, / short of space: clean-up, no reboot")
          .RebootRequired("yes")
          .RootFree(100000000)
          .Shows(0,
                 Join({kStart,
                       kNoop,
                       kUpdate,
                       kAssessReboot,
                       kClose,
                       {"/ has 100000000 bytes of space left, exiting"},
                       kCleanup}),
                 Join({full, {kEnable}})),
  };
  for (const Scenario& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::Ended ended = RunOn(c);
    EXPECT_EQ(ended.status, c.status_code);
    EXPECT_EQ(Messages(ended.err), c.log);
    EXPECT_EQ(runner_.Calls(), c.calls);
    EXPECT_EQ(Pauses(), c.pauses);
    EXPECT_FALSE(LockMade());
    if (!c.run_lock_seen_at.empty()) {
      EXPECT_EQ(RunLockSeen(), "held");
    }
  }
}

// The operator's hooks and the reboot record: what each stage runs, what a
// failure stops, what the run after a reboot finds. Hooks are the fake's
// commands here (their lines are the quoted paths, with the case's directory
// shown as D); the end-to-end suite runs real ones.
TEST_F(Run, HooksAndTheRebootRecord) {
  const std::vector<std::string> newer = {"vmlinuz-5.10.0-26-amd64", "vmlinuz-5.10.0-28-amd64"};
  const std::string hook_a = "'D/pre-upgrade.d/10-a'";
  const std::string hook_b = "'D/pre-upgrade.d/20-b'";
  const std::string drain = "'D/pre-reboot.d/10-drain'";
  const std::string check = "'D/pre-reboot.d/20-check'";
  const std::string undrain = "'D/post-reboot.d/10-undrain'";
  const std::string pre_upgrade = " KESTRUM_HOOK_STAGE=pre-upgrade";
  const std::string to_28 =
      " KESTRUM_HOOK_STAGE=pre-reboot KESTRUM_RUNNING_KERNEL=5.10.0-26-amd64 "
      "KESTRUM_REBOOT_KERNEL=5.10.0-28-amd64"
      " KESTRUM_REBOOT_REASON=kernel";
  const Lines through_upgrade = Join({{kCaQuery, kNoopRun, kDisable}, kUpgrade});
  const Lines rest = Join({through_upgrade, {kAutoremove, kAptList, "uname -r"}});
  const std::string other_boot = "boot_id=0b7c2d4e-1111-4222-8333-944455556666\n";
  const std::string this_boot = "boot_id=" + std::string(kBootId) + "\n";
  const std::string came_back = "Came back after the reboot on kernel 5.10.0-26-amd64";
  const std::string mismatch =
      "Came back after the reboot on kernel 5.10.0-26-amd64, not on 5.10.0-28-amd64: the boot loader did not "
      "boot it";
  const std::string did_not_boot =
      "Looks like newer kernel is installed, but it did not boot last time, so not rebooting";
  const std::string not_found =
      "The reboot could not be started: exec: \"reboot\": executable file not found in $PATH";
  const std::string did_not_happen = "Ignoring the reboot record: the reboot it records did not happen";
  const std::string post = " KESTRUM_HOOK_STAGE=post-reboot KESTRUM_RUNNING_KERNEL=5.10.0-26-amd64";
  const std::string post_28 = post + " KESTRUM_REBOOT_KERNEL=5.10.0-28-amd64 KESTRUM_REBOOT_REASON=kernel";
  const std::string put_back = post_28 + " KESTRUM_REBOOT_CANCELLED=yes";
  // The wall clock of every case, and the times of records written before.
  const long long now = 1797500000;
  const std::string written_now =
      "time=" + std::to_string(now) + "\nsince_boot=5000\nrunning=5.10.0-26-amd64\n";
  const std::string earlier = "kernel=5.10.0-28-amd64\nreason=kernel\ntime=1700000000\n";
  const std::string ten_minutes_ago =
      "kernel=5.10.0-28-amd64\nreason=kernel\ntime=" + std::to_string(now - 600) + "\n";
  const std::string older = "kernel=5.10.0-28-amd64\nreason=kernel\ntime=" + std::to_string(now - 601) + "\n";
  struct Case {
    Scenario s;
    std::optional<std::string> record_after;      // the reboot record after the run (none: no file)
    std::optional<std::string> unbootable_after;  // the remembered kernel after the run
    std::vector<std::string> metrics;             // lines the metrics file holds
    std::vector<std::string> not_metrics = {};    // and lines it does not
  };
  const std::string record_28 = this_boot + "kernel=5.10.0-28-amd64\nreason=kernel\n" + written_now;
  Case cases[] = {
      {Scenario(
           "hooks of each stage in byte order; other names, other files and links skipped without a line; "
           "the agent enabled after the pre-reboot hooks")
           .Boot(newer)
           .Hook("pre-upgrade.d/20-b", "")
           .Hook("pre-upgrade.d/10-a", "")
           .Hook("pre-upgrade.d/10-a.dpkg-old", "")
           .Hook("pre-upgrade.d/10-a~", "")
           .Hook("pre-upgrade.d/30.sh", "")
           .Hook("pre-reboot.d/10-drain", "")
           .Hook("post-reboot.d/10-undrain", "")
           .Shows(kReturnedFrom,
                  Join({kStart,
                        kNoop,
                        {"Successfully Disabled Puppet", "Running pre-upgrade hook 10-a",
                         "Running pre-upgrade hook 20-b", "Running apt update/upgrade/autoremove"},
                        kAssess,
                        kClose,
                        {"Running pre-reboot hook 10-drain"},
                        kCleanup,
                        {kNoFallback, kNewer},
                        kCleanup}),
                  Join({{kCaQuery, kNoopRun, kDisable, hook_a + pre_upgrade, hook_b + pre_upgrade},
                        kUpgrade,
                        {kAutoremove, kAptList, "uname -r", drain + to_28, kEnable, "reboot", kEnable}})),
       record_28,
       std::nullopt,
       {"kestrum_system_update_last_run_outcome{outcome=\"updated_reboot_started\"} 1",
        "kestrum_system_update_last_hook_failed{stage=\"pre-reboot\"} 0",
        "kestrum_system_update_last_hook_failed{stage=\"pre-upgrade\"} 0"},
       {"kestrum_system_update_last_hook_failed{stage=\"post-reboot\""}},
      {Scenario("a directory that its group may change: the first hook refused, no upgrade, the clean-up")
           .Hook("pre-upgrade.d/10-a", "")
           .Hook("pre-upgrade.d/20-b", "")
           .DirMode("pre-upgrade.d", 0775)
           .Shows(0,
                  Join({kStart,
                        kNoop,
                        {"Successfully Disabled Puppet",
                         "Refusing hook D/pre-upgrade.d/10-a: D/pre-upgrade.d is writable by group or others",
                         "Not upgrading: a pre-upgrade hook failed"},
                        kCleanup}),
                  {kCaQuery, kNoopRun, kDisable, kEnable}),
       std::nullopt,
       std::nullopt,
       {"kestrum_system_update_last_run_outcome{outcome=\"upgrade_vetoed\"} 1",
        "kestrum_system_update_last_hook_failed{stage=\"pre-upgrade\"} 1"}},
      {Scenario("a pre-reboot hook that another user may change: refused before the clean-up, no reboot, no "
                "record")
           .Boot(newer)
           .Hook("pre-reboot.d/10-drain", "")
           .HookMode("pre-reboot.d/10-drain", 0757)
           .Shows(kReturnedFrom,
                  Join({kStart,
                        kNoop,
                        kUpdate,
                        kAssess,
                        kClose,
                        {"Refusing hook D/pre-reboot.d/10-drain: writable by group or others",
                         "Not rebooting: a pre-reboot hook failed"},
                        kCleanup}),
                  Join({rest, {kEnable}})),
       std::nullopt,
       std::nullopt,
       {"kestrum_system_update_last_run_outcome{outcome=\"reboot_vetoed\"} 1",
        "kestrum_system_update_reboot_pending 1",
        "kestrum_system_update_last_hook_failed{stage=\"pre-reboot\"} 1"}},
      {Scenario("a post-reboot directory that cannot be opened: refused and counted as failed, the record "
                "kept for "
                "the next run, the run goes on")
           .Record(other_boot + "kernel=5.10.0-26-amd64\nreason=kernel\ntime=1700000000\n")
           .StageFile("post-reboot.d")
           .Status(kClosed)
           .Shows(0,
                  Join({kStart,
                        {came_back,
                         "Refusing hook D/post-reboot.d: cannot be examined: open D/post-reboot.d: not a "
                         "directory",
                         "Exiting, Service window is NOT active"}}),
                  {kCaQuery, "uname -r"}),
       other_boot + "kernel=5.10.0-26-amd64\nreason=kernel\ntime=1700000000\ncame_back=yes\n",
       std::nullopt,
       {"kestrum_system_update_last_hook_failed{stage=\"post-reboot\"} 1"}},
      {Scenario("a pre-upgrade hook fails: the later ones do not run, no upgrade, the clean-up")
           .Hook("pre-upgrade.d/10-a", "")
           .Hook("pre-upgrade.d/20-b", "")
           .Replies(hook_a, Exits(3))
           .Shows(0,
                  Join({kStart,
                        kNoop,
                        {"Successfully Disabled Puppet", "Running pre-upgrade hook 10-a",
                         "pre-upgrade hook 10-a failed (exit status 3)",
                         "Not upgrading: a pre-upgrade hook failed"},
                        kCleanup}),
                  {kCaQuery, kNoopRun, kDisable, hook_a + pre_upgrade, kEnable}),
       std::nullopt,
       std::nullopt,
       {"kestrum_system_update_last_run_outcome{outcome=\"upgrade_vetoed\"} 1",
        "kestrum_system_update_last_hook_failed{stage=\"pre-upgrade\"} 1"}},
      {Scenario("a pre-reboot hook is killed: no reboot, no record, the host put back, then the clean-up")
           .Boot(newer)
           .Hook("pre-reboot.d/10-drain", "")
           .Hook("post-reboot.d/10-undrain", "")
           .Replies(drain, testsupport::Signalled("killed"))
           .Shows(
               kReturnedFrom,
               Join({kStart,
                     kNoop,
                     kUpdate,
                     kAssess,
                     kClose,
                     {"Running pre-reboot hook 10-drain", "pre-reboot hook 10-drain failed (signal: killed)",
                      "Not rebooting: a pre-reboot hook failed", "Running post-reboot hook 10-undrain"},
                     kCleanup}),
               Join({rest, {drain + to_28, undrain + put_back, kEnable}})),
       std::nullopt,
       std::nullopt,
       {"kestrum_system_update_last_run_outcome{outcome=\"reboot_vetoed\"} 1",
        "kestrum_system_update_reboot_pending 1",
        "kestrum_system_update_last_hook_failed{stage=\"pre-reboot\"} 1",
        "kestrum_system_update_last_hook_failed{stage=\"post-reboot\"} 0"}},
      {Scenario("a later pre-reboot hook fails: the host put back")
           .Boot(newer)
           .Hook("pre-reboot.d/10-drain", "")
           .Hook("pre-reboot.d/20-check", "")
           .Hook("post-reboot.d/10-undrain", "")
           .Replies(check, Exits(1))
           .Shows(kReturnedFrom,
                  Join({kStart,
                        kNoop,
                        kUpdate,
                        kAssess,
                        kClose,
                        {"Running pre-reboot hook 10-drain", "Running pre-reboot hook 20-check",
                         "pre-reboot hook 20-check failed (exit status 1)",
                         "Not rebooting: a pre-reboot hook failed", "Running post-reboot hook 10-undrain"},
                        kCleanup}),
                  Join({rest, {drain + to_28, check + to_28, undrain + put_back, kEnable}})),
       std::nullopt,
       std::nullopt,
       {"kestrum_system_update_last_run_outcome{outcome=\"reboot_vetoed\"} 1",
        "kestrum_system_update_last_hook_failed{stage=\"post-reboot\"} 0"}},
      {Scenario("the put-back fails: the record keeps it for the next run")
           .Boot(newer)
           .Hook("pre-reboot.d/10-drain", "")
           .Hook("pre-reboot.d/20-check", "")
           .Hook("post-reboot.d/10-undrain", "")
           .Replies(check, Exits(1))
           .Replies(undrain, Exits(4))
           .Shows(kReturnedFrom,
                  Join({kStart,
                        kNoop,
                        kUpdate,
                        kAssess,
                        kClose,
                        {"Running pre-reboot hook 10-drain", "Running pre-reboot hook 20-check",
                         "pre-reboot hook 20-check failed (exit status 1)",
                         "Not rebooting: a pre-reboot hook failed", "Running post-reboot hook 10-undrain",
                         "post-reboot hook 10-undrain failed (exit status 4)"},
                        kCleanup}),
                  Join({rest, {drain + to_28, check + to_28, undrain + put_back, kEnable}})),
       record_28 + "cancelled=yes\n",
       std::nullopt,
       {"kestrum_system_update_last_run_outcome{outcome=\"reboot_vetoed\"} 1",
        "kestrum_system_update_last_hook_failed{stage=\"post-reboot\"} 1"}},
      {Scenario("the record cannot be written before the drain: no hook runs, no reboot, one clean-up")
           .Boot(newer)
           .NoBootId()
           .Hook("pre-reboot.d/10-drain", "")
           .Hook("post-reboot.d/10-undrain", "")
           .Shows(
               kReturnedFrom,
               Join({kStart,
                     kNoop,
                     kUpdate,
                     kAssess,
                     kClose,
                     {"Not rebooting: the reboot record cannot be written: open D/boot_id: no such file or "
                      "directory"},
                     kCleanup}),
               Join({rest, {kEnable}})),
       std::nullopt,
       std::nullopt,
       {"kestrum_system_update_last_run_outcome{outcome=\"reboot_vetoed\"} 1"}},
      {Scenario("a record still being prepared, of this boot and just written: the put-back at once, no wait")
           .Record(this_boot + earlier.substr(0, earlier.find("time=")) + written_now + "prepared=yes\n")
           .Hook("post-reboot.d/10-undrain", "")
           .Status(kClosed)
           .Shows(0,
                  Join({kStart,
                        {"Putting the host back: the run that prepared the reboot did not finish",
                         "Running post-reboot hook 10-undrain", "Exiting, Service window is NOT active"}}),
                  {kCaQuery, undrain + put_back}),
       std::nullopt,
       std::nullopt,
       {}},
      {Scenario("a record still being prepared, of the boot before (a power cut in the drain): the put-back, "
                "no came-back line; kept marked when it fails")
           .Record(other_boot + earlier + "running=5.10.0-26-amd64\nprepared=yes\n")
           .Hook("post-reboot.d/10-undrain", "")
           .Replies(undrain, Exits(1))
           .Status(kClosed)
           .Shows(0,
                  Join({kStart,
                        {"Putting the host back: the run that prepared the reboot did not finish",
                         "Running post-reboot hook 10-undrain",
                         "post-reboot hook 10-undrain failed (exit status 1)",
                         "Exiting, Service window is NOT active"}}),
                  {kCaQuery, "uname -r", undrain + put_back}),
       other_boot + earlier + "running=5.10.0-26-amd64\ncancelled=yes\n",
       std::nullopt,
       {}},
      {Scenario("a record being prepared, found by a run without the run lock: left alone")
           .Record(this_boot + earlier + "prepared=yes\n")
           .Hook("post-reboot.d/10-undrain", "")
           .RunLock("/nonexistent/run.lock")
           .Status(kClosed)
           .Shows(0,
                  Join({kStart,
                        {"Failed to take the run lock: open /nonexistent/run.lock: no such file or directory",
                         "Exiting, Service window is NOT active"}}),
                  {kCaQuery}),
       this_boot + earlier + "prepared=yes\n",
       std::nullopt,
       {}},
      {Scenario("a record of this boot with its wall time a day ahead, 1000 s old on the boot clock: the "
                "reboot did not happen")
           .Record(this_boot + "kernel=5.10.0-28-amd64\nreason=kernel\ntime=" + std::to_string(now + 86400) +
                   "\nsince_boot=4000\nrunning=5.10.0-26-amd64\n")
           .Hook("post-reboot.d/10-undrain", "")
           .Status(kClosed)
           .Shows(0,
                  Join({kStart,
                        {did_not_happen, "Running post-reboot hook 10-undrain",
                         "Exiting, Service window is NOT active"}}),
                  {kCaQuery, undrain + put_back}),
       std::nullopt,
       std::nullopt,
       {}},
      {Scenario("a record of this boot a day old on the wall clock, 100 s on the boot clock: kept")
           .Record(this_boot + "kernel=5.10.0-28-amd64\nreason=kernel\ntime=" + std::to_string(now - 86400) +
                   "\nsince_boot=4900\nrunning=5.10.0-26-amd64\n")
           .Hook("post-reboot.d/10-undrain", "")
           .Status(kClosed)
           .Shows(0, Join({kStart, {"Exiting, Service window is NOT active"}}), {kCaQuery}),
       this_boot + "kernel=5.10.0-28-amd64\nreason=kernel\ntime=" + std::to_string(now - 86400) +
           "\nsince_boot=4900\nrunning=5.10.0-26-amd64\n",
       std::nullopt,
       {}},
      {Scenario("an older version's record of this boot with a time in the future: the reboot did not happen")
           .Record(this_boot + "kernel=5.10.0-28-amd64\nreason=kernel\ntime=" + std::to_string(now + 3600) +
                   "\nrunning=5.10.0-26-amd64\n")
           .Hook("post-reboot.d/10-undrain", "")
           .Status(kClosed)
           .Shows(0,
                  Join({kStart,
                        {did_not_happen, "Running post-reboot hook 10-undrain",
                         "Exiting, Service window is NOT active"}}),
                  {kCaQuery, undrain + put_back}),
       std::nullopt,
       std::nullopt,
       {}},
      {Scenario("the record cannot be written, no hooks: no reboot, the lines of old")
           .Boot(newer)
           .NoBootId()
           .Shows(
               kReturnedFrom,
               Join({kStart,
                     kNoop,
                     kUpdate,
                     kAssess,
                     kClose,
                     kCleanup,
                     {"Not rebooting: the reboot record cannot be written: open D/boot_id: no such file or "
                      "directory"},
                     kCleanup}),
               Join({rest, {kEnable, kEnable}})),
       std::nullopt,
       std::nullopt,
       {"kestrum_system_update_last_run_outcome{outcome=\"reboot_vetoed\"} 1"}},
      {Scenario("the reboot command cannot be started: its line, the host put back, no record")
           .Boot(newer)
           .Hook("pre-reboot.d/10-drain", "")
           .Hook("post-reboot.d/10-undrain", "")
           .Replies("reboot", testsupport::NotFound("reboot"))
           .Shows(kReturnedFrom,
                  Join({kStart,
                        kNoop,
                        kUpdate,
                        kAssess,
                        kClose,
                        {"Running pre-reboot hook 10-drain"},
                        kCleanup,
                        {kNoFallback, kNewer, not_found, "Running post-reboot hook 10-undrain"},
                        kCleanup}),
                  Join({rest, {drain + to_28, kEnable, "reboot", undrain + put_back, kEnable}})),
       std::nullopt,
       std::nullopt,
       {"kestrum_system_update_last_run_outcome{outcome=\"updated_reboot_failed\"} 1",
        "kestrum_system_update_reboot_pending 1"}},
      {Scenario("the reboot command cannot be started, no hooks: only its line, no record")
           .Boot(newer)
           .Replies("reboot", testsupport::NotFound("reboot"))
           .Shows(kReturnedFrom,
                  Join({kStart,
                        kNoop,
                        kUpdate,
                        kAssess,
                        kClose,
                        kCleanup,
                        {kNoFallback, kNewer, not_found},
                        kCleanup}),
                  Join({rest, {kEnable, "reboot", kEnable}})),
       std::nullopt,
       std::nullopt,
       {"kestrum_system_update_last_run_outcome{outcome=\"updated_reboot_failed\"} 1",
        "kestrum_system_update_reboot_pending 1"}},
      {Scenario("the distribution's reboot: its own variables, the same order")
           .RebootRequired("yes")
           .Hook("pre-reboot.d/10-drain", "")
           .Shows(kReturnedFrom,
                  Join({kStart,
                        kNoop,
                        kUpdate,
                        kAssessReboot,
                        kClose,
                        {"Running pre-reboot hook 10-drain"},
                        kCleanup,
                        {kRequired},
                        kCleanup}),
                  Join({rest,
                        {drain + " KESTRUM_HOOK_STAGE=pre-reboot KESTRUM_RUNNING_KERNEL=5.10.0-26-amd64"
                                 " KESTRUM_REBOOT_KERNEL=5.10.0-26-amd64 KESTRUM_REBOOT_REASON=distribution",
                         kEnable, "reboot", kEnable}})),
       this_boot + "kernel=5.10.0-26-amd64\nreason=distribution\n" + written_now,
       std::nullopt,
       {}},
      {Scenario("the distribution's reboot cannot be started: the host put back")
           .RebootRequired("yes")
           .Hook("pre-reboot.d/10-drain", "")
           .Hook("post-reboot.d/10-undrain", "")
           .Replies("reboot", testsupport::NotFound("reboot"))
           .Shows(kReturnedFrom,
                  Join({kStart,
                        kNoop,
                        kUpdate,
                        kAssessReboot,
                        kClose,
                        {"Running pre-reboot hook 10-drain"},
                        kCleanup,
                        {kRequired, not_found, "Running post-reboot hook 10-undrain"},
                        kCleanup}),
                  Join({rest,
                        {drain + " KESTRUM_HOOK_STAGE=pre-reboot KESTRUM_RUNNING_KERNEL=5.10.0-26-amd64"
                                 " KESTRUM_REBOOT_KERNEL=5.10.0-26-amd64 KESTRUM_REBOOT_REASON=distribution",
                         kEnable, "reboot",
                         undrain + post +
                             " KESTRUM_REBOOT_KERNEL=5.10.0-26-amd64 KESTRUM_REBOOT_REASON=distribution"
                             " KESTRUM_REBOOT_CANCELLED=yes",
                         kEnable}})),
       std::nullopt,
       std::nullopt,
       {"kestrum_system_update_last_run_outcome{outcome=\"updated_reboot_failed\"} 1",
        "kestrum_system_update_reboot_pending 0"}},
      {Scenario("-no-reboot: no pre-reboot hook, no record")
           .Boot(newer)
           .NoReboot()
           .Hook("pre-reboot.d/10-drain", "")
           .Shows(kReturnedFrom,
                  Join({kStart, kNoop, kUpdate, kAssess, kClose, kCleanup, {kNewer}, kCleanup}),
                  Join({rest, {kEnable, kEnable}})),
       std::nullopt,
       std::nullopt,
       {}},
      {Scenario("back on the record's kernel: the post-reboot hooks, before the disable lock stops the run")
           .DisableLock()
           .Record(other_boot + "kernel=5.10.0-26-amd64\nreason=kernel\ntime=1700000000\n")
           .Hook("post-reboot.d/10-undrain", "")
           .Shows(0,
                  Join({kStart,
                        {came_back, "Running post-reboot hook 10-undrain",
                         "Puppet has been disabled, exiting"}}),
                  {kCaQuery, "uname -r",
                   undrain + post + " KESTRUM_REBOOT_KERNEL=5.10.0-26-amd64 KESTRUM_REBOOT_REASON=kernel"}),
       std::nullopt,
       std::nullopt,
       {"kestrum_system_update_last_hook_failed{stage=\"post-reboot\"} 0",
        "kestrum_system_update_boot_mismatch 0"}},
      {Scenario(
           "back on another kernel: remembered, no reboot for it; the failed stage kept for the next run")
           .Boot(newer)
           .Record(other_boot + earlier)
           .Hook("post-reboot.d/10-undrain", "")
           .Hook("pre-reboot.d/10-drain", "")
           .Replies(undrain, Exits(1))
           .Shows(kReturnedFrom,
                  Join({kStart,
                        {mismatch, "Running post-reboot hook 10-undrain",
                         "post-reboot hook 10-undrain failed (exit status 1)"},
                        kNoop,
                        kUpdate,
                        kAssess,
                        kClose,
                        kCleanup,
                        {did_not_boot},
                        kCleanup}),
                  Join({{kCaQuery, "uname -r", undrain + post_28, kNoopRun, kDisable},
                        kUpgrade,
                        {kAutoremove, kAptList, "uname -r", kEnable, kEnable}})),
       other_boot + earlier + "came_back=yes\n",
       "5.10.0-28-amd64\n",
       {"kestrum_system_update_last_run_outcome{outcome=\"reboot_unbootable\"} 1",
        "kestrum_system_update_boot_mismatch 1", "kestrum_system_update_reboot_pending 1",
        "kestrum_system_update_last_hook_failed{stage=\"post-reboot\"} 1"}},
      {Scenario("the failed post-reboot stage again: no came-back line; it passes, the record goes")
           .Record(other_boot + earlier + "came_back=yes\n")
           .Hook("post-reboot.d/10-undrain", "")
           .Status(kClosed)
           .Shows(0,
                  Join({kStart,
                        {"Running post-reboot hook 10-undrain", "Exiting, Service window is NOT active"}}),
                  {kCaQuery, "uname -r", undrain + post_28}),
       std::nullopt,
       std::nullopt,
       {"kestrum_system_update_last_hook_failed{stage=\"post-reboot\"} 0"}},
      {Scenario("the failed post-reboot stage fails again: the record stays as it was")
           .Record(other_boot + earlier + "came_back=yes\n")
           .Hook("post-reboot.d/10-undrain", "")
           .Replies(undrain, Exits(1))
           .Status(kClosed)
           .Shows(0,
                  Join({kStart,
                        {"Running post-reboot hook 10-undrain",
                         "post-reboot hook 10-undrain failed (exit status 1)",
                         "Exiting, Service window is NOT active"}}),
                  {kCaQuery, "uname -r", undrain + post_28}),
       other_boot + earlier + "came_back=yes\n",
       std::nullopt,
       {"kestrum_system_update_last_hook_failed{stage=\"post-reboot\"} 1"}},
      {Scenario("the failed post-reboot stage, its hook since removed: it passes, its gauge goes back to 0")
           .Record(other_boot + earlier + "came_back=yes\n")
           .Status(kClosed)
           .Shows(0, Join({kStart, {"Exiting, Service window is NOT active"}}), {kCaQuery, "uname -r"}),
       std::nullopt,
       std::nullopt,
       {"kestrum_system_update_last_hook_failed{stage=\"post-reboot\"} 0"}},
      {Scenario("a failed put-back again: with the record's running kernel, no line of its own")
           .Record(this_boot + earlier + "running=5.10.0-26-amd64\ncancelled=yes\n")
           .Hook("post-reboot.d/10-undrain", "")
           .Status(kClosed)
           .Shows(0,
                  Join({kStart,
                        {"Running post-reboot hook 10-undrain", "Exiting, Service window is NOT active"}}),
                  {kCaQuery, undrain + put_back}),
       std::nullopt,
       std::nullopt,
       {"kestrum_system_update_last_hook_failed{stage=\"post-reboot\"} 0"}},
      {Scenario("a newer kernel than the one that did not boot: forgotten, and the reboot")
           .Boot({"vmlinuz-5.10.0-26-amd64", "vmlinuz-5.10.0-28-amd64", "vmlinuz-5.10.0-30-amd64"})
           .Unbootable("5.10.0-28-amd64\n")
           .Shows(kReturnedFrom,
                  Join({kStart, kNoop, kUpdate, kAssess, kClose, kCleanup, {kNoFallback, kNewer}, kCleanup}),
                  Join({rest, {kEnable, "reboot", kEnable}})),
       this_boot + "kernel=5.10.0-30-amd64\nreason=kernel\n" + written_now,
       std::nullopt,
       {"kestrum_system_update_boot_mismatch 0"}},
      {Scenario("a record of this boot from 10 minutes ago: kept, no post-reboot hook (the reboot may be "
                "under way)")
           .Record(this_boot + ten_minutes_ago)
           .Hook("post-reboot.d/10-undrain", "")
           .Status(kClosed)
           .Shows(0, Join({kStart, {"Exiting, Service window is NOT active"}}), {kCaQuery}),
       this_boot + ten_minutes_ago,
       std::nullopt,
       {}},
      {Scenario("a record of this boot older than 10 minutes: the reboot did not happen, the host put back")
           .Record(this_boot + older + "running=5.10.0-26-amd64\n")
           .Hook("post-reboot.d/10-undrain", "")
           .Status(kClosed)
           .Shows(0,
                  Join({kStart,
                        {did_not_happen, "Running post-reboot hook 10-undrain",
                         "Exiting, Service window is NOT active"}}),
                  {kCaQuery, undrain + put_back}),
       std::nullopt,
       std::nullopt,
       {}},
      {Scenario("an older version's record of this boot, older than 10 minutes: the running kernel asked")
           .Record(this_boot + older)
           .Hook("post-reboot.d/10-undrain", "")
           .Replies(undrain, Exits(1))
           .Status(kClosed)
           .Shows(0,
                  Join({kStart,
                        {did_not_happen, "Running post-reboot hook 10-undrain",
                         "post-reboot hook 10-undrain failed (exit status 1)",
                         "Exiting, Service window is NOT active"}}),
                  {kCaQuery, "uname -r", undrain + put_back}),
       this_boot + older + "cancelled=yes\n",
       std::nullopt,
       {"kestrum_system_update_last_hook_failed{stage=\"post-reboot\"} 1"}},
      {Scenario("a malformed record: ignored and removed")
           .Record(other_boot + "kernel=5.10.0-28-amd64\nreason=reinstall\ntime=1700000000\n")
           .Hook("post-reboot.d/10-undrain", "")
           .Status(kClosed)
           .Shows(0,
                  Join({kStart,
                        {"Ignoring the reboot record: unknown reason \"reinstall\"",
                         "Exiting, Service window is NOT active"}}),
                  {kCaQuery}),
       std::nullopt,
       std::nullopt,
       {}},
  };
  TempDir files("metrics");
  for (Case& c : cases) {
    SCOPED_TRACE(c.s.name);
    const std::string file = files / "kestrum_system_update.prom";
    ::unlink(file.c_str());
    const testsupport::Ended ended = RunOn(c.s.Metrics(file).WallClock(now));
    EXPECT_EQ(ended.status, c.s.status_code);
    Lines messages = Messages(ended.err);
    for (std::string& m : messages) m = InD(m);
    EXPECT_EQ(messages, c.s.log);
    EXPECT_EQ(CallsInD(), c.s.calls);
    EXPECT_EQ(record_after_, c.record_after);
    EXPECT_EQ(unbootable_after_, c.unbootable_after);
    const std::string metrics = testsupport::ReadFile(file);
    for (const std::string& line : c.metrics)
      EXPECT_NE(metrics.find(line + "\n"), std::string::npos) << line << "\n" << metrics;
    for (const std::string& part : c.not_metrics)
      EXPECT_EQ(metrics.find(part), std::string::npos) << part << "\n" << metrics;
  }
}

// A clock 1200 times faster than the steady one: the hooks' bound of 600 s
// is half a second of real time.
util::exec::Clock FastClock() {
  const auto start = std::chrono::steady_clock::now();
  return [start] { return start + (std::chrono::steady_clock::now() - start) * 1200; };
}

// The process whose id is in `pid_file`: whether it still runs (gone, or a
// zombie, when it was killed).
bool StillRuns(const std::string& pid_file) {
  const std::optional<long> pid = util::ParsePid(testsupport::ReadFile(pid_file));
  if (!pid) return false;
  const std::string stat = testsupport::ReadFile("/proc/" + std::to_string(*pid) + "/stat");
  return !stat.empty() && stat.find(") Z ") == std::string::npos;
}

// Whether the process in `pid_file` ends within 5 s (it was killed, and
// may take a moment to die); it is killed when it does not.
bool Ended(const std::string& pid_file) {
  for (int i = 0; i < 500 && StillRuns(pid_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!StillRuns(pid_file)) return true;
  ::kill(static_cast<pid_t>(*util::ParsePid(testsupport::ReadFile(pid_file))), SIGKILL);
  return false;
}

// The hooks' bound of 600 s is the system runner's, on the run's clock: a
// real hook that hangs is killed once the clock shows 600 s, with every
// process it started: in a session of its own, under GNU timeout (a group
// of its own), a grandchild orphaned on the way. It vetoes the upgrade.
TEST_F(Run, AHookThatHangsIsKilledAtTheBoundOfTheRunsClock) {
  const auto start = std::chrono::steady_clock::now();
  testsupport::TempDir scratch("hang");
  const std::string hook =
      "#!/bin/sh\nsetsid sleep 300 & echo $! > " + (scratch / "setsid") + "\ntimeout 300 sh -c 'echo $$ > " +
      (scratch / "under-timeout") + "; exec sleep 300' &\necho $! > " + (scratch / "timeout") +
      "\nsh -c 'sleep 300 & echo $! > " + (scratch / "orphan") + "'\necho draining\nexec sleep 300\n";
  const testsupport::Ended ended =
      RunOn(Scenario("hangs").Hook("pre-upgrade.d/10-hang", hook).RealHooks().Clock(FastClock()));
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(Messages(ended.err), Join({kStart,
                                       kNoop,
                                       {"Successfully Disabled Puppet", "Running pre-upgrade hook 10-hang",
                                        "pre-upgrade hook 10-hang failed (timed out after 600 seconds)",
                                        "Not upgrading: a pre-upgrade hook failed"},
                                       kCleanup}));
  EXPECT_EQ(ended.out, "draining\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  for (const char* name : {"setsid", "timeout", "under-timeout", "orphan"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Ended(scratch / name));
  }
}

// A later hook's bound kills what that hook started, and nothing that an
// earlier hook left running on purpose: a daemon started by the first hook,
// in a session of its own, survives the second hook's bound, and so does an
// orphan that the daemon makes while the second hook runs (its parent ends
// at once, so it is orphaned then). The run's clock reaches the bound once
// that orphan is there.
TEST_F(Run, ALaterHooksBoundLeavesWhatAnEarlierHookLeftRunning) {
  testsupport::TempDir scratch("daemon");
  const std::string flag = scratch / "second-started";
  const std::string daemon = "while [ ! -e " + flag +
                             " ]; do sleep 0.01; done; sh -c 'sleep 300 & echo \\$! > " +
                             (scratch / "orphan") + "'; exec sleep 300";
  const std::string first = "#!/bin/sh\nsetsid sh -c \"echo \\$\\$ > " + (scratch / "daemon") + "; " +
                            daemon + "\" >/dev/null 2>&1 &\nexit 0\n";
  const std::string second = "#!/bin/sh\nsleep 300 & echo $! > " + (scratch / "own") + "\n: > " + flag +
                             "\nwhile [ ! -s " + (scratch / "orphan") +
                             " ]; do sleep 0.01; done\nexec sleep 3000\n";
  // The bound is reached once the daemon has made its orphan.
  const auto start = std::chrono::steady_clock::now();
  const util::exec::Clock at_orphan = [start, orphan = scratch / "orphan"] {
    return ::access(orphan.c_str(), F_OK) == 0 ? start + std::chrono::hours(1) : start;
  };
  const testsupport::Ended ended = RunOn(Scenario("daemon")
                                             .Hook("pre-upgrade.d/10-start-agent", first)
                                             .Hook("pre-upgrade.d/20-wait-healthy", second)
                                             .RealHooks()
                                             .Clock(at_orphan));
  EXPECT_EQ(Messages(ended.err),
            Join({kStart,
                  kNoop,
                  {"Successfully Disabled Puppet", "Running pre-upgrade hook 10-start-agent",
                   "Running pre-upgrade hook 20-wait-healthy",
                   "pre-upgrade hook 20-wait-healthy failed (timed out after 600 seconds)",
                   "Not upgrading: a pre-upgrade hook failed"},
                  kCleanup}));
  EXPECT_TRUE(Ended(scratch / "own"));  // the second hook's own child
  for (const char* name : {"daemon", "orphan"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(StillRuns(scratch / name)) << "killed by the later hook's bound";
    if (const auto pid = util::ParsePid(testsupport::ReadFile(scratch / name)))
      ::kill(static_cast<pid_t>(*pid), SIGKILL);
  }
}

TEST_F(Run, APackageManagerBusyForTheWholeBoundStopsThroughTheCleanUp) {
  // A dnf whose transaction (or a yum 3 at its prompt) holds the lock for longer than the run waits.
  const testsupport::LiveProcess dnf("dnf");
  const std::string holder = "(process " + std::to_string(dnf.Pid()) + ", dnf)";
  const std::string rhel = "NAME=\"Red Hat Enterprise Linux\"\nID=rhel\nVERSION_ID=\"8.9\"\n";
  const std::string ca_query = "rpm -q ca-certificates openssl";
  const Lines update = {"Successfully Disabled Puppet", "Running yum repolist/update"};
  const Scenario cases[] = {
      Scenario("held for 600 s: the give-up line, clean-up, the window left open")
          .OsRelease(rhel)
          .DnfLock(std::to_string(dnf.Pid()) + "\n")
          .Shows(
              0,
              Join({kStart,
                    kNoop,
                    update,
                    {"Package manager is busy " + holder + ", waiting up to 600 seconds",
                     "Package manager is still busy " + holder + ", giving up", "exiting, yum update failed"},
                    kCleanup}),
              {ca_query, kNoopRun, kDisable, kEnable}, 120),
      Scenario("the lock of a process that has ended: no wait")
          .OsRelease(rhel)
          .DnfLock(std::to_string(testsupport::DeadPid()))
          .Replies("needs-restarting -r",
                   Succeeds("No core libraries or services have been updated since boot-up.\n"
                            "Reboot should not be necessary.\n"))
          .Shows(kReturnedFrom, Join({kStart, kNoop, update, kAssess, kClose, kCleanup}),
                 {ca_query, kNoopRun, kDisable, "yum makecache --refresh --setopt=exit_on_lock=True",
                  "yum update -y --setopt=exit_on_lock=True",
                  "yum check-update -q -C --disableexcludes=all --setopt=exit_on_lock=True",
                  "needs-restarting -r", "uname -r", kEnable}),
  };
  for (const Scenario& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::Ended ended = RunOn(c);
    EXPECT_EQ(ended.status, c.status_code);
    EXPECT_EQ(Messages(ended.err), c.log);
    EXPECT_EQ(runner_.Calls(), c.calls);
    EXPECT_EQ(Pauses(), c.pauses);
  }
}

// The patch-state lines of a metrics file: the series, their HELP and TYPE.
std::string PatchStateLines(const std::string& file) {
  std::string lines;
  size_t at = 0;
  while (at < file.size()) {
    size_t end = file.find('\n', at);
    end = end == std::string::npos ? file.size() : end + 1;
    const std::string line = file.substr(at, end - at);
    for (const char* name : {"_updates_pending", "_reboot_required", "_stale_processes", "_stale_service",
                             "_last_assessment_timestamp_seconds"}) {
      if (line.find(name) != std::string::npos) {
        lines += line;
        break;
      }
    }
    at = end;
  }
  return lines;
}

TEST_F(Run, ARunThatStopsEarlyKeepsThePatchStateOfTheLastUpdatingRun) {
  TempDir files("metrics");
  const std::string file = files / "kestrum_system_update.prom";
  // An updating run measures two updates still pending and a reboot the distribution asks for.
  RunOn(Scenario("updating")
            .Metrics(file)
            .RebootRequired(nullptr)
            .Replies(kAptList, Succeeds("Listing...\nacme-agent/stable 2.0 all [upgradable from: 1.0]\n"
                                        "acme-tool/stable 2.0 all [upgradable from: 1.0]\n")));
  const std::string updated = testsupport::ReadFile(file);
  const std::string patch = PatchStateLines(updated);
  ASSERT_NE(updated.find("kestrum_system_update_updates_pending 2\n"), std::string::npos) << updated;
  ASSERT_NE(updated.find("kestrum_system_update_reboot_required 1\n"), std::string::npos) << updated;
  ASSERT_NE(updated.find("kestrum_system_update_stale_processes 0\n"), std::string::npos) << updated;
  ASSERT_NE(patch.find("kestrum_system_update_last_assessment_timestamp_seconds "), std::string::npos)
      << updated;

  // The next run finds the window closed (and a later second): it measures nothing and keeps what was.
  ::sleep(1);
  const testsupport::Ended closed = RunOn(Scenario("window closed").Metrics(file).Status(kClosed));
  EXPECT_EQ(closed.status, 0);
  const std::string after = testsupport::ReadFile(file);
  EXPECT_NE(after.find("kestrum_system_update_last_run_outcome{outcome=\"window_not_active\"} 1\n"),
            std::string::npos)
      << after;
  EXPECT_EQ(PatchStateLines(after), patch) << after;
}

// The value of the sample `series` (the name with its labels) in a metrics file; none when missing.
std::optional<std::string> Sample(const std::string& file, const std::string& series) {
  const std::string::size_type at = file.find("\n" + series + " ");
  if (at == std::string::npos) return std::nullopt;
  const std::string::size_type begin = at + series.size() + 2;
  return file.substr(begin, file.find('\n', begin) - begin);
}

// The names in the directory `path`, sorted.
Lines Entries(const std::string& path) {
  Lines names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Run, AnInterruptedRunIsCountedOnceAndALiveRunsFileIsLeftAlone) {
  const std::string running = "kestrum_system_update_last_run_outcome{outcome=\"running\"} 1\n";
  const std::string ended = "kestrum_system_update_last_run_outcome{outcome=\"updated\"} 1\n";
  const std::string counted = "kestrum_system_update_interrupted_runs_total 2\n";
  const std::string success = "kestrum_system_update_last_success_timestamp_seconds 1700000000\n";
  const struct {
    Scenario scenario;
    std::string previous;  // the file before the run (empty: none)
    std::string outcome;
    const char* count;  // the counter after the run; nullptr: the file is not touched
  } cases[] = {
      {Scenario("the first run: the counter starts at 0"), "", "updated", "0"},
      {Scenario("the previous run ended"), success + ended + counted, "updated", "2"},
      {Scenario("the previous run was killed before the agent's disable"), success + running + counted,
       "updated", "3"},
      {Scenario("the previous run was killed after the agent's disable: counted once").DisableLock(kOurLock),
       success + running + counted, "updated", "3"},
      {Scenario("a taken-over agent without a record of the run").DisableLock(kOurLock),
       success + ended + counted, "updated", "3"},
      {Scenario("a taken-over agent whose enable fails: the lock stays ours")
           .DisableLock(kOurLock)
           .Replies(kEnable, Exits(1)),
       success + running + counted, "agent_disabled", "3"},
      {Scenario("an administrator's lock after a killed run").DisableLock(R"({"disabled_message":"alice"})"),
       success + running + counted, "agent_disabled", "3"},
      {Scenario("without the run lock a running record may be a live run's: not counted")
           .RunLock("/nonexistent/kestrum-system-update.lock"),
       success + running + counted, "updated", "2"},
      {Scenario("another run holds the run lock: its file is not touched").RunLockHeld(),
       success + running + counted, "", nullptr},
      {Scenario("another run holds the run lock, no file yet: none is made").RunLockHeld(), "", "", nullptr},
      {Scenario("another run holds the run lock on a release not supported: no host_unfit")
           .RunLockHeld()
           .OsRelease("NAME=Fedora\nID=fedora\nVERSION_ID=39\n"),
       success + running + counted, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario.name);
    TempDir files("metrics");
    const std::string file = files / "kestrum_system_update.prom";
    if (!c.previous.empty()) testsupport::WriteFile(file, c.previous);
    Scenario s = c.scenario;
    RunOn(s.Metrics(file));
    struct stat st {};
    if (c.count == nullptr) {
      if (c.previous.empty()) {
        EXPECT_NE(::stat(file.c_str(), &st), 0);
      } else {
        EXPECT_EQ(testsupport::ReadFile(file), c.previous);
      }
      // Nor the temporary file of a write.
      EXPECT_EQ(Entries(files.path()), c.previous.empty() ? Lines{} : Lines{"kestrum_system_update.prom"});
      continue;
    }
    const std::string after = testsupport::ReadFile(file);
    EXPECT_EQ(Sample(after, "kestrum_system_update_last_run_outcome{outcome=\"" + c.outcome + "\"}"), "1")
        << after;
    EXPECT_EQ(Sample(after, "kestrum_system_update_interrupted_runs_total"), c.count) << after;
    EXPECT_NE(after.find("# TYPE kestrum_system_update_interrupted_runs_total counter\n"), std::string::npos);
  }
}

TEST_F(Run, AnAgentBusyForTheWholeBoundKeepsWhatThePreviousRunsLeft) {
  // The 600 s bound through the pause seam: 120 pauses of 5 s, the agent
  // never touched, no close request, and the metrics file says agent_busy
  // with the last success, the patch state and the counter carried over.
  TempDir files("metrics");
  const std::string file = files / "kestrum_system_update.prom";
  const std::string previous =
      "kestrum_system_update_last_success_timestamp_seconds 1700000000\n"
      "kestrum_system_update_interrupted_runs_total 4\n"
      "kestrum_system_update_reboot_pending 1\n"
      "kestrum_system_update_updates_pending 3\n"
      "kestrum_system_update_last_assessment_timestamp_seconds 1700000000\n";
  testsupport::WriteFile(file, previous);
  const std::string closes_file = files / "closes";
  const testsupport::Ended ended = RunOn(Scenario("busy").AgentBusy().Metrics(file).Close([closes_file] {
    std::ofstream(closes_file, std::ios::app) << "close\n";
    return Answer(204, "");
  }));
  const std::string closes = testsupport::ReadFile(closes_file);
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(Messages(ended.err),
            Join({kStart, {"Service window is active, going ahead", "Puppet is running, aborting"}}));
  EXPECT_EQ(runner_.Calls(), Lines{kCaQuery});
  EXPECT_EQ(Pauses(), 120);
  EXPECT_EQ(closes, "");
  const std::string after = testsupport::ReadFile(file);
  EXPECT_EQ(Sample(after, "kestrum_system_update_last_run_outcome{outcome=\"agent_busy\"}"), "1") << after;
  EXPECT_EQ(Sample(after, "kestrum_system_update_last_run_exit_status"), "0");
  EXPECT_EQ(Sample(after, "kestrum_system_update_last_success_timestamp_seconds"), "1700000000");
  EXPECT_EQ(Sample(after, "kestrum_system_update_agent_left_disabled"), "0");
  EXPECT_EQ(Sample(after, "kestrum_system_update_reboot_pending"), "1");
  EXPECT_EQ(Sample(after, "kestrum_system_update_interrupted_runs_total"), "4");
  EXPECT_EQ(Sample(after, "kestrum_system_update_updates_pending"), "3");
}

TEST_F(Run, AHostThatIsNotFitStopsBeforeTheStartLine) {
  // A user that is not root: the fatal line comes before any command.
  TempDir dir("unfit");
  dir.Write("passwd", "nobody:x:" + std::to_string(::getuid()) + ":65534::/:/bin/false\n");
  dir.Write("os-release", "NAME=Debian\nID=debian\nVERSION_ID=11\n");
  cmd::HostAccess host;
  host.runner = &runner_;
  host.passwd = dir / "passwd";
  host.os_release = dir / "os-release";
  host.run_lock = dir / "run.lock";
  runner_.ClearCalls();
  const testsupport::Ended ended = RunToExit([&] {
    cmd::Run(util::flags::Options{}, host);
    ::_exit(kReturnedFrom);
  });
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(Messages(ended.err), (Lines{"exiting, script needs to be run as root, current user is nobody"}));
  EXPECT_TRUE(runner_.Calls().empty());
  // The root check comes before the run lock: not even its file is made.
  struct stat st {};
  EXPECT_NE(::lstat(host.run_lock.c_str(), &st), 0);
}

}  // namespace
