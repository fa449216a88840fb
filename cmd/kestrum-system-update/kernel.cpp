#include "cmd/kestrum-system-update/kernel.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "cmd/kestrum-system-update/metrics.h"
#include "cmd/kestrum-system-update/reboot_record.h"
#include "cmd/kestrum-system-update/run.h"
#include "pkg/disk/disk.h"
#include "util/exec/runner.h"
#include "util/log/log.h"
#include "util/version.h"

namespace cmd {
namespace {

constexpr std::string_view kImagePrefix = "vmlinuz-";

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Runs the reboot command, its output to ours, for at most
// kRebootWaitSeconds on `clock`. False, after its line, when it could not
// be started or failed: no reboot is coming. One that does not end in time
// is left to the record's rule at a later run: the reboot may still come.
bool RunRebootCommand(const util::exec::Clock& clock) {
  const util::exec::Outcome o = util::exec::CopyBounded(kRebootCommand, {}, kRebootWaitSeconds, clock);
  switch (o.failure) {
    case util::exec::Failure::kNone:
    case util::exec::Failure::kOutput:  // it ran to its end, and ended well
      return true;
    case util::exec::Failure::kTimeOut:
      util::log::Print("The reboot command did not end within " + std::to_string(kRebootWaitSeconds) +
                       " seconds");
      return true;
    case util::exec::Failure::kExit:
      util::log::Print("The reboot could not be started: reboot exited with status " +
                       std::to_string(o.exit_status));
      return false;
    case util::exec::Failure::kSignal:  // the runner's "signal: NAME"
      util::log::Print("The reboot could not be started: reboot was killed by signal " +
                       o.error.substr(o.error.find(' ') + 1));
      return false;
    default:  // not split, not started: the runner's reason
      util::log::Print("The reboot could not be started:", o.error);
      return false;
  }
}

}  // namespace

std::string GetInstalledKernelFrom(const std::string& boot_dir) {
  Dir dir(::opendir(boot_dir.c_str()));
  if (!dir) return {};
  std::vector<std::string> paths;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return {};
      break;
    }
    const std::string_view name = entry->d_name;
    // A name with a line break cannot be a kernel version, whose text is one line.
    if (name.compare(0, kImagePrefix.size(), kImagePrefix) != 0 || name.find('\n') != name.npos) continue;
    paths.push_back(boot_dir + "/" + std::string(name));
  }
  if (paths.empty()) return {};
  const std::string& newest =
      *std::max_element(paths.begin(), paths.end(),
                        [](const std::string& a, const std::string& b) { return util::VersionLess(a, b); });
  return newest.substr(newest.rfind(kImagePrefix) + kImagePrefix.size());
}

std::string GetInstalledKernel() { return GetInstalledKernelFrom("/boot"); }

bool HasInitramfs(const std::string& boot_dir, const std::string& version) {
  if (version.empty() || version.find('/') != std::string::npos) return false;
  // Debian and Ubuntu, RHEL and CentOS, SLES.
  for (const std::string& name :
       {"initrd.img-" + version, "initramfs-" + version + ".img", "initrd-" + version}) {
    struct stat st {};
    if (::stat((boot_dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
      return true;
  }
  return false;
}

void RebootDecision(const std::string& installedKernel, bool noReboot, const std::string& boot_dir,
                    const std::function<void()>& disk_guard, bool distribution_reboot,
                    const RebootGuards& guards) {
  std::string running;
  if (util::exec::Collect("uname -r", &running).failed()) {
    util::log::Print("Failed to fetch Running Kernel");
    cleanupAndExit();
  }
  if (!running.empty() && running.back() == '\n') running.pop_back();
  // Before a reboot into `kernel` for `reason`: the agent stays disabled
  // through the steps before the clean-up (the pre-reboot hooks) and is
  // enabled before the reboot line. False: no reboot.
  auto prepared = [&](const std::string& kernel, const char* reason) {
    if (!noReboot && guards.before_cleanup && !guards.before_cleanup(running, kernel, reason)) return false;
    cleanup();
    return noReboot || !guards.before_line || guards.before_line();
  };
  // After the reboot line: the reboot itself, waited for (the machine's
  // units are stopped while the run ends).
  auto start = [&] {
    if (noReboot) return;
    metrics::RebootStarting();
    if (RunRebootCommand(guards.clock)) return;
    metrics::RebootNotStarted();
    if (guards.not_started) guards.not_started();
  };
  metrics::KernelsCompared(installedKernel != running);
  disk_guard();
  // A kernel that did not boot last time: forgotten once a newer image is
  // the newest, or once it runs after all.
  const std::string remembered =
      guards.unbootable_kernel.empty() ? std::string() : RememberedUnbootable(guards.unbootable_kernel);
  const bool did_not_boot =
      !remembered.empty() && remembered == installedKernel && installedKernel != running;
  if (!remembered.empty() && !did_not_boot) ::unlink(guards.unbootable_kernel.c_str());
  metrics::BootMismatch(did_not_boot);
  if (installedKernel == running) {
    if (!distribution_reboot) return;
    metrics::DistributionReboot();
    if (!prepared(running, kReasonDistribution)) return;
    util::log::Print("The distribution requires a reboot, so going ahead with reboot now");
    start();
    return;
  }

  // A host that boots through an initramfs cannot mount its root file
  // system without one: when dracut or update-initramfs failed after the
  // package was in place, the package manager may still have succeeded.
  if (HasInitramfs(boot_dir, running) && !HasInitramfs(boot_dir, installedKernel)) {
    cleanup();
    metrics::InitramfsMissing();
    util::log::Print("Looks like newer kernel is installed, but its initramfs is missing, so not rebooting");
    return;
  }
  if (did_not_boot) {
    cleanup();
    metrics::RebootUnbootable();
    util::log::Print("Looks like newer kernel is installed, but it did not boot last time, so not rebooting");
    return;
  }
  if (!prepared(installedKernel, kReasonKernel)) return;
  if (!noReboot && guards.before_kernel_line) guards.before_kernel_line(running, installedKernel);
  util::log::Print("Looks like newer kernel is installed, so going ahead with reboot now");
  start();
}

void RebootDecision(const std::string& installedKernel, bool noReboot, const std::string& boot_dir,
                    const std::function<void()>& disk_guard, bool distribution_reboot) {
  RebootDecision(installedKernel, noReboot, boot_dir, disk_guard, distribution_reboot, RebootGuards{});
}

void RebootDecision(const std::string& installedKernel, bool noReboot, const std::string& boot_dir,
                    const std::function<void()>& disk_guard) {
  RebootDecision(installedKernel, noReboot, boot_dir, disk_guard, false);
}

void RebootDecision(const std::string& installedKernel, bool noReboot) {
  RebootDecision(installedKernel, noReboot, "/boot", [] { disk::CheckDiskSize(cleanupAndExit); });
}

}  // namespace cmd
