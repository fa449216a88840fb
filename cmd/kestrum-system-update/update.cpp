#include "cmd/kestrum-system-update/update.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>

#include "cmd/kestrum-system-update/metrics.h"
#include "cmd/kestrum-system-update/run.h"
#include "util/exec/runner.h"
#include "util/log/log.h"
#include "util/syserror.h"

namespace cmd {
namespace {

// How long a package manager waits for a lock that another one holds (an
// unattended upgrade, an administrator's run), in seconds: the same bound
// as the wait for a running agent. Still held then, the upgrade fails and
// the next start of the timer tries again.
constexpr const char* kLockWaitSeconds = "600";

// Sets `name` for this process and every command it starts from here on.
void SetEnv(const char* name, const char* value) {
  if (::setenv(name, value, 1) != 0) util::log::Fatal(util::Reason(errno));
}

// Runs the refresh command, drained: its outcome does not stop the run,
// but a failed refresh is shown in the metrics file.
void Refresh(const char* line) { metrics::RefreshFailed(util::exec::Drain(line).failed()); }

// Judges the upgrade command: a non-zero exit status is an orderly stop
// with the agent re-enabled; a command that could not start, was killed or
// whose output could not be passed on is fatal and leaves the agent
// disabled for an operator to look at.
void JudgeUpgrade(const util::exec::Outcome& upgrade, const char* failure_line) {
  if (upgrade.exit_status != 0) {
    util::log::Print(failure_line);
    cleanupAndExit();
  }
  if (upgrade.failed()) util::log::Fatal(upgrade.error);
}

void updateDebian() {
  util::log::Print("Running apt update/upgrade/autoremove");
  SetEnv("DEBIAN_FRONTEND", "noninteractive");
  // A dpkg that was killed half-way (power loss, out-of-memory kill) makes
  // every later apt-get refuse to run until its journal is replayed and the
  // unpacked packages are configured. On a sound host this does nothing; an
  // upgrade that still cannot run fails below as usual.
  util::exec::Copy("dpkg --configure -a --force-confdef --force-confold");
  Refresh("apt-get update");
  // --with-new-pkgs installs the new packages that upgrades need (a kernel of
  // a new ABI behind its metapackage) and never removes one. dpkg's
  // configuration-file prompt would read end of file from standard input and
  // leave the package unconfigured; --force-confdef --force-confold keep the
  // administrator's changed file and put the packaged one beside it as
  // .dpkg-dist, an unchanged file is replaced. DPkg::Lock::Timeout makes apt
  // wait for dpkg's locks instead of failing at once (apt before 1.9.11
  // ignores it).
  JudgeUpgrade(
      util::exec::Copy(std::string("apt-get upgrade -y --with-new-pkgs -o Dpkg::Options::=--force-confdef "
                                   "-o Dpkg::Options::=--force-confold -o DPkg::Lock::Timeout=") +
                       kLockWaitSeconds),
      "exiting, apt update failed");
  util::exec::Drain("apt-get autoremove -y");
}

void updateSUSE() {
  util::log::Print("Running zypper refresh/update");
  // libzypp waits this long for the lock of another zypper, YaST or
  // PackageKit instead of exiting with status 7 at once.
  SetEnv("ZYPP_LOCK_TIMEOUT", kLockWaitSeconds);
  Refresh("zypper refresh");
  JudgeUpgrade(util::exec::Copy("zypper update -y"), "exiting, suse update failed");
}

void updateRedHat() {
  util::log::Print("Running yum repolist/update");
  // yum 3 and dnf wait without end for a live holder of their lock (an
  // administrator's yum left at its prompt holds it for good); with
  // exit_on_lock they end at once, non-zero, and the next run tries again.
  Refresh("yum repolist --setopt=exit_on_lock=True");
  JudgeUpgrade(util::exec::Copy("yum update -y --setopt=exit_on_lock=True"), "exiting, yum update failed");
}

}  // namespace

void UpdateSystem(const std::string& distribution) {
  static const std::map<std::string, void (*)()> routines = {
      {"rhel", updateRedHat},   {"centos", updateRedHat}, {"sles", updateSUSE},
      {"debian", updateDebian}, {"ubuntu", updateDebian},
  };
  const auto it = routines.find(distribution);
  if (it == routines.end()) {
    util::log::Print("Unknown distribution");
    cleanupAndExit();
  }
  it->second();
}

}  // namespace cmd
