#include "cmd/kestrum-system-update/update.h"

#include <cerrno>
#include <cstdlib>
#include <map>

#include "cmd/kestrum-system-update/run.h"
#include "util/exec/runner.h"
#include "util/log/log.h"
#include "util/syserror.h"

namespace cmd {
namespace {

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
  if (::setenv("DEBIAN_FRONTEND", "noninteractive", 1) != 0) {
    util::log::Fatal(util::Reason(errno));
  }
  util::exec::Drain("apt-get update");
  // --with-new-pkgs installs the new packages that upgrades need (a kernel of
  // a new ABI behind its metapackage) and never removes one. dpkg's
  // configuration-file prompt would read end of file from standard input and
  // leave the package unconfigured; --force-confdef --force-confold keep the
  // administrator's changed file and put the packaged one beside it as
  // .dpkg-dist, an unchanged file is replaced.
  JudgeUpgrade(util::exec::Copy("apt-get upgrade -y --with-new-pkgs -o Dpkg::Options::=--force-confdef "
                                "-o Dpkg::Options::=--force-confold"),
               "exiting, apt update failed");
  util::exec::Drain("apt-get autoremove -y");
}

void updateSUSE() {
  util::log::Print("Running zypper refresh/update");
  util::exec::Drain("zypper refresh");
  JudgeUpgrade(util::exec::Copy("zypper update -y"), "exiting, suse update failed");
}

void updateRedHat() {
  util::log::Print("Running yum repolist/update");
  util::exec::Drain("yum repolist");
  JudgeUpgrade(util::exec::Copy("yum update -y"), "exiting, yum update failed");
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
