#include "cmd/kestrum-system-update/run.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "cmd/kestrum-system-update/assess.h"
#include "cmd/kestrum-system-update/boot_loader.h"
#include "cmd/kestrum-system-update/hooks.h"
#include "cmd/kestrum-system-update/kernel.h"
#include "cmd/kestrum-system-update/metrics.h"
#include "cmd/kestrum-system-update/puppet_run.h"
#include "cmd/kestrum-system-update/reboot_record.h"
#include "cmd/kestrum-system-update/update.h"
#include "cmd/kestrum-system-update/window.h"
#include "pkg/kestrum/client.h"
#include "pkg/puppet/puppet.h"
#include "util/file.h"
#include "util/host/env.h"
#include "util/host/os_release.h"
#include "util/host/user.h"
#include "util/log/log.h"

namespace cmd {
namespace {

// Runs cleanup when the run returns normally or an unexpected failure
// unwinds out of it. The process exits (fatal lines, cleanupAndExit and the
// plain stops) bypass it, as they do not unwind.
class FinalCleanup {
 public:
  FinalCleanup() = default;
  FinalCleanup(const FinalCleanup&) = delete;
  FinalCleanup& operator=(const FinalCleanup&) = delete;
  ~FinalCleanup() {
    try {
      cleanup();
    } catch (...) {  // a destructor must not throw; the run is ending anyway
    }
  }
};

// Takes the run lock at `path` for the rest of the process, right after the
// root check and before anything that changes the host or reads the metrics
// file. Another run holding it ends this one at once, with nothing touched:
// no CA install, no agent command, no API request, no metrics read or write.
// Otherwise the lock's state: kTaken, or kFailed with its reason.
util::FileLock TakeRunLock(const std::string& path) {
  util::FileLock lock = util::LockFile(path);
  switch (lock.state) {
    case util::LockState::kTaken:
      // Held until the process ends, whichever way: the kernel releases it
      // then, also when the run is killed. Not through an object that a
      // plain exit destroys, as the metrics' last write comes after that.
      static_cast<void>(lock.fd.Release());
      break;
    case util::LockState::kHeld:
      metrics::Withdraw();
      util::log::Print("Starting Kestrum System Update Script");
      util::log::Print("Another run of this script is in progress, exiting");
      std::exit(0);
    case util::LockState::kFailed:
      break;
  }
  return lock;
}

// The agent's disable lock at `path` is there. Under the run lock, a lock
// with this program's own reason is the leftover of a run that disabled the
// agent and died: the agent is enabled again, and the run goes on (true).
// Any other lock, or a failed enable: false, the run stops.
bool TakeOverAgent(const std::string& path, bool run_locked) {
  if (!run_locked || puppet::DisabledMessage(path) != std::optional<std::string>(kDisableReason))
    return false;
  util::log::Print("Puppet was left disabled by an interrupted run of this script, taking over");
  metrics::TookOver();
  const bool enabled = puppet::EnablePuppetAgent();
  metrics::AgentEnabled(enabled);
  return enabled;
}

}  // namespace

void cleanup() {
  const bool enabled = puppet::EnablePuppetAgent();
  metrics::AgentEnabled(enabled);
  if (!enabled) util::log::Print("Not able to remove agent disable file");
  util::log::Print("Ending Kestrum System Update Script");
}

void cleanupAndExit() {
  cleanup();
  metrics::Finish(metrics::Ending::kCleanupExit, 0);
  std::exit(0);
}

HostAccess RealHost() {
  HostAccess host;
  host.client = [] { return std::make_unique<api::Client>(); };
  host.os_release = "/etc/os-release";
  host.passwd = "/etc/passwd";
  host.disabled_lock = puppet::kDisabledLock;
  host.catalog_lock = puppet::kCatalogRunLock;
  host.boot_dir = "/boot";
  host.partitions = disk::listPartitions;
  host.free_space = disk::FreeSpace;
  host.package_locks = HostPackageLocks();
  host.pause = puppet::Pause;
  host.proc_root = "/proc";
  host.reboot_flag = "/run/reboot-required";
  host.run_lock = kRunLock;
  host.pre_upgrade_hooks = "/etc/kestrum-system-update/pre-upgrade.d";
  host.pre_reboot_hooks = "/etc/kestrum-system-update/pre-reboot.d";
  host.post_reboot_hooks = "/etc/kestrum-system-update/post-reboot.d";
  host.reboot_record = "/var/lib/kestrum-system-update/reboot";
  host.passed_record = "/run/kestrum-system-update.passed";
  host.unbootable_kernel = "/var/lib/kestrum-system-update/unbootable-kernel";
  host.boot_id = "/proc/sys/kernel/random/boot_id";
  return host;
}

int Run(const util::flags::Options& options) { return Run(options, RealHost()); }

int Run(const util::flags::Options& options, const HostAccess& host) {
  std::optional<util::exec::RunnerScope> runner;
  if (host.runner != nullptr) runner.emplace(*host.runner);

  util::host::LoadOSReleaseEnvFrom(host.os_release);
  if (::setenv("PATH", kPath, 1) != 0) util::log::Fatal("failed to set the PATH env, exiting");

  util::host::CheckUser(host.passwd);
  const util::FileLock lock = TakeRunLock(host.run_lock);
  const bool run_locked = lock.state == util::LockState::kTaken;
  util::host::CheckPuppetEnv();
  util::host::CheckOSNameEnv();
  util::host::SupportedOS();

  util::log::Print("Starting Kestrum System Update Script");
  metrics::Reached(metrics::Step::kStarted);
  if (!run_locked) util::log::Print("Failed to take the run lock:", lock.reason);
  // The first write of the metrics file, and its first read: under the run lock when the run holds it.
  metrics::Started(run_locked);
  // Only the hooks that put back a host that did not reboot see it.
  ::unsetenv(kRebootCancelled);
  CheckRebootRecord(host, run_locked);
  struct stat st {};
  if (::stat(host.disabled_lock.c_str(), &st) == 0) {
    metrics::DisableLockFound(host.disabled_lock.c_str());
    if (!TakeOverAgent(host.disabled_lock, run_locked)) {
      util::log::Print("Puppet has been disabled, exiting");
      std::exit(0);
    }
  }

  FinalCleanup armed;
  const char* id = std::getenv("ID");
  const std::string distribution = id ? id : "";

  metrics::Reached(metrics::Step::kWindowQuery);
  if (!GetServiceWindowStatus(*host.client())) {
    util::log::Print("Exiting, Service window is NOT active");
    std::exit(0);
  }
  util::log::Print("Service window is active, going ahead");

  metrics::Reached(metrics::Step::kAgentWait);
  puppet::WaitForPuppetAgent(host.catalog_lock, host.proc_root, host.pause);
  metrics::Reached(metrics::Step::kNoopRun);
  handlePuppetRun();
  metrics::Reached(metrics::Step::kUpgrade);
  metrics::AgentDisabled(puppet::DisablePuppetAgent(kDisableReason));
  if (!RunHooks(Stage::kPreUpgrade, host.pre_upgrade_hooks, {}, host.clock)) {
    util::log::Print("Not upgrading: a pre-upgrade hook failed");
    metrics::UpgradeVetoed();
    cleanupAndExit();
  }

  UpdateSystem(distribution, host.package_locks, host.pause);
  metrics::Upgraded();
  const PatchState patch = AssessPatchStateFrom(distribution, host.proc_root, host.reboot_flag);
  metrics::Assessed(patch);
  const char* when_required = std::getenv(kRebootWhenRequired);
  const bool distribution_reboot = patch.reboot_required.value_or(false) && when_required != nullptr &&
                                   std::string(when_required) == "yes";

  const std::string installedKernel = GetInstalledKernelFrom(host.boot_dir);
  if (installedKernel.empty()) util::log::Print("Looks like no kernel is installed on the node");

  metrics::Reached(metrics::Step::kCloseWindow);
  closeServiceWindow(*host.client());
  util::log::Print("Service window is closed now for this respective node");

  metrics::Reached(metrics::Step::kKernelQuery);
  if (!installedKernel.empty()) {
    std::optional<RebootPreparation> preparation;
    RebootGuards guards;
    guards.unbootable_kernel = host.unbootable_kernel;
    guards.clock = host.clock;
    guards.before_cleanup = [&host, &preparation](const std::string& running, const std::string& kernel,
                                                  const char* reason) {
      return preparation.emplace(host, running, kernel, reason).RunPreRebootHooks();
    };
    guards.before_line = [&preparation] { return preparation->WriteRecord(); };
    guards.before_kernel_line = [&host, &preparation, &distribution](const std::string& running,
                                                                     const std::string& kernel) {
      const bool fallback =
          SetBootFallback(BootLoaderOf(distribution, host.boot_loader_root), running, kernel);
      metrics::BootFallback(fallback);
      if (fallback) preparation->RecordBootFallback();
    };
    guards.not_started = [&preparation] { preparation->NotStarted(); };
    RebootDecision(
        installedKernel, options.no_reboot, host.boot_dir,
        [&host] { disk::CheckDiskSize(host.partitions, host.free_space, cleanupAndExit); },
        distribution_reboot, guards);
  }
  return 0;
}

}  // namespace cmd
