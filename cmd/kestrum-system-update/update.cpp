#include "cmd/kestrum-system-update/update.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "cmd/kestrum-system-update/metrics.h"
#include "cmd/kestrum-system-update/refresh.h"
#include "cmd/kestrum-system-update/run.h"
#include "cmd/kestrum-system-update/untranslated.h"
#include "pkg/puppet/puppet.h"
#include "util/exec/runner.h"
#include "util/log/log.h"
#include "util/syserror.h"

namespace cmd {
namespace {

// How long a package manager waits for a lock that another one holds (an
// unattended upgrade, an administrator's run), in seconds: the same bound
// as the wait for a running agent and the program's own wait before the
// first package command. Still held then, the upgrade fails and the next
// start of the timer tries again.
constexpr const char* kLockWaitSeconds = "600";

using Pause = std::function<void(int)>;

// Sets `name` for this process and every command it starts from here on.
void SetEnv(const char* name, const char* value) {
  if (::setenv(name, value, 1) != 0) util::log::Fatal(util::Reason(errno));
}

// Runs the refresh command, its words read untranslated line by line (its
// output is not shown): its outcome does not stop the run, which goes on with
// the lists the host has. A refresh that failed, by its exit status or by
// its words (a repository that could not be read while the tool exits 0), is
// logged once and shown in the metrics file.
void Refresh(const std::string& line, const std::string& program, RefreshTool tool) {
  RefreshWords words(tool);
  util::exec::Outcome outcome;
  {
    const UntranslatedScope untranslated;
    outcome = util::exec::Scan(line, [&words](std::string_view text) { words.Take(text); });
  }
  const std::string reason = JudgeRefresh(program, outcome, words);
  if (!reason.empty()) util::log::Print("The package lists could not be refreshed: " + reason);
  metrics::RefreshFailed(!reason.empty());
}

// Whether `yum` is dnf: RHEL and CentOS 8 on, by the major release of
// os-release's VERSION_ID (in the environment since the host checks).
bool YumIsDnf() {
  const char* version = std::getenv("VERSION_ID");
  if (version == nullptr) return false;
  const std::string major = std::string(version).substr(0, std::string(version).find('.'));
  return !major.empty() && major.find_first_not_of("0123456789") == std::string::npos && major.size() < 4 &&
         std::stoi(major) >= 8;
}

// Waits while another process holds one of `locks` (an unattended upgrade,
// apt-daily's refresh, dnf-makecache, an administrator's run), so that the
// first package command does not meet a lock that the tool would not wait
// for; still held after the bound, the upgrade fails as below.
void WaitForLocks(const std::vector<pkglock::Lock>& locks, const Pause& pause, const char* failure_line) {
  if (pkglock::WaitForPackageManager(locks, pause)) return;
  util::log::Print(failure_line);
  cleanupAndExit();
}

// Judges the upgrade command: a non-zero exit status is an orderly stop
// with the agent re-enabled; a command that could not start, was killed or
// whose output could not be passed on is fatal and leaves the agent
// disabled for an operator to look at. Passed, it is a clean upgrade.
void JudgeUpgrade(const util::exec::Outcome& upgrade, const char* failure_line) {
  if (upgrade.exit_status != 0) {
    util::log::Print(failure_line);
    cleanupAndExit();
  }
  if (upgrade.failed()) util::log::Fatal(upgrade.error);
  metrics::UpgradeWarning(false);
}

void updateDebian(const PackageLocks& locks, const Pause& pause) {
  util::log::Print("Running apt update/upgrade/autoremove");
  SetEnv("DEBIAN_FRONTEND", "noninteractive");
  // dpkg never waits for its locks and apt-get update never for the lists'
  // lock; apt before 1.9.11 (Ubuntu 18.04) does not wait for dpkg's either.
  WaitForLocks(locks.debian, pause, "exiting, apt update failed");
  // A dpkg that was killed half-way (power loss, out-of-memory kill) makes
  // every later apt-get refuse to run until its journal is replayed and the
  // unpacked packages are configured. On a sound host this does nothing; an
  // upgrade that still cannot run fails below as usual.
  util::exec::Copy("dpkg --configure -a --force-confdef --force-confold");
  Refresh("apt-get update", "apt-get", RefreshTool::kApt);
  // --with-new-pkgs installs the new packages that upgrades need (a kernel of
  // a new ABI behind its metapackage) and never removes one. dpkg's
  // configuration-file prompt would read end of file from standard input and
  // leave the package unconfigured; --force-confdef --force-confold keep the
  // administrator's changed file and put the packaged one beside it as
  // .dpkg-dist, an unchanged file is replaced. DPkg::Lock::Timeout makes apt
  // wait for dpkg's locks taken since the wait above instead of failing at
  // once (apt before 1.9.11 ignores it).
  JudgeUpgrade(
      util::exec::Copy(std::string("apt-get upgrade -y --with-new-pkgs -o Dpkg::Options::=--force-confdef "
                                   "-o Dpkg::Options::=--force-confold -o DPkg::Lock::Timeout=") +
                       kLockWaitSeconds),
      "exiting, apt update failed");
  util::exec::Drain("apt-get autoremove -y");
}

void updateSUSE(const PackageLocks& /*locks*/, const Pause& /*pause*/) {
  util::log::Print("Running zypper refresh/update");
  // libzypp (from 12.0.1, so on every SLES 12 and 15) waits this long for
  // the lock of another zypper, YaST or PackageKit instead of exiting with
  // status 7 at once: no wait of our own.
  SetEnv("ZYPP_LOCK_TIMEOUT", kLockWaitSeconds);
  Refresh("zypper refresh", "zypper", RefreshTool::kZypper);
  // zypper returns 106 and 107 only after it committed the transaction: a
  // repository that could not be refreshed was skipped and the update ran
  // from the others (zypper 1.12.34 on), or a package's scriptlet failed
  // with the packages installed (1.13.33 on). Either is a completed
  // upgrade with a warning.
  const util::exec::Outcome upgrade = util::exec::Copy("zypper update -y");
  switch (upgrade.exit_status) {
    case 106:
      util::log::Print("suse update completed, but some repositories were skipped");
      break;
    case 107:
      util::log::Print("suse update completed, but a package script failed");
      break;
    default:
      JudgeUpgrade(upgrade, "exiting, suse update failed");
      return;
  }
  metrics::UpgradeWarning(true);
}

void updateRedHat(const PackageLocks& locks, const Pause& pause) {
  util::log::Print("Running yum repolist/update");
  // With exit_on_lock yum 3 and dnf end at once for any live holder of
  // their lock (a dnf-automatic transaction, dnf-makecache's refresh):
  // wait for it here first. A yum 3 left at its prompt holds its lock for
  // good and is given up on after the bound.
  WaitForLocks(locks.red_hat, pause, "exiting, yum update failed");
  // Without exit_on_lock they would wait without end for a holder that
  // comes after the wait; with it they end at once, non-zero, and the next
  // run tries again. yum 3's repolist reads every enabled repository; dnf's
  // reads none from dnf 4.2.15 on (only its -v does), so where yum is dnf
  // the refresh is makecache, --refresh making it fetch each repository's
  // metadata again however young the cached copy is, as apt-get update does.
  if (YumIsDnf()) {
    Refresh("yum makecache --refresh --setopt=exit_on_lock=True", "yum", RefreshTool::kYum);
  } else {
    Refresh("yum repolist --setopt=exit_on_lock=True", "yum", RefreshTool::kYum);
  }
  JudgeUpgrade(util::exec::Copy("yum update -y --setopt=exit_on_lock=True"), "exiting, yum update failed");
}

}  // namespace

PackageLocks HostPackageLocks() { return PackageLocks{pkglock::DebianLocks(), pkglock::RedHatLocks()}; }

void UpdateSystem(const std::string& distribution) {
  UpdateSystem(distribution, HostPackageLocks(), puppet::Pause);
}

void UpdateSystem(const std::string& distribution, const PackageLocks& locks, const Pause& pause) {
  static const std::map<std::string, void (*)(const PackageLocks&, const Pause&)> routines = {
      {"rhel", updateRedHat},   {"centos", updateRedHat}, {"sles", updateSUSE},
      {"debian", updateDebian}, {"ubuntu", updateDebian},
  };
  const auto it = routines.find(distribution);
  if (it == routines.end()) {
    util::log::Print("Unknown distribution");
    cleanupAndExit();
  }
  it->second(locks, pause);
}

}  // namespace cmd
