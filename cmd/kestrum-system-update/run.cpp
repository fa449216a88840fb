#include "cmd/kestrum-system-update/run.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "cmd/kestrum-system-update/kernel.h"
#include "cmd/kestrum-system-update/metrics.h"
#include "cmd/kestrum-system-update/puppet_run.h"
#include "cmd/kestrum-system-update/update.h"
#include "cmd/kestrum-system-update/window.h"
#include "pkg/kestrum/client.h"
#include "pkg/puppet/puppet.h"
#include "util/host/env.h"
#include "util/host/os_release.h"
#include "util/host/user.h"
#include "util/log/log.h"

namespace cmd {
namespace {

constexpr const char* kPath = "/sbin:/usr/sbin:/bin:/usr/bin:/opt/puppetlabs/puppet/bin";
constexpr const char* kDisableReason = "Puppet has been disabled by the kestrum-system-update script.";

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

int Run(const util::flags::Options& options) {
  util::host::LoadOSReleaseEnv();
  if (::setenv("PATH", kPath, 1) != 0) util::log::Fatal("failed to set the PATH env, exiting");

  util::host::CheckUser();
  util::host::CheckPuppetEnv();
  util::host::CheckOSNameEnv();
  util::host::SupportedOS();

  util::log::Print("Starting Kestrum System Update Script");
  metrics::Reached(metrics::Step::kStarted);
  struct stat st {};
  if (::stat(puppet::kDisabledLock, &st) == 0) {
    metrics::DisableLockFound(puppet::kDisabledLock);
    util::log::Print("Puppet has been disabled, exiting");
    std::exit(0);
  }

  FinalCleanup armed;
  const char* id = std::getenv("ID");
  const std::string distribution = id ? id : "";

  metrics::Reached(metrics::Step::kWindowQuery);
  {
    api::Client client;
    if (!GetServiceWindowStatus(client)) {
      util::log::Print("Exiting, Service window is NOT active");
      std::exit(0);
    }
  }
  util::log::Print("Service window is active, going ahead");

  metrics::Reached(metrics::Step::kAgentWait);
  puppet::WaitForPuppetAgent();
  metrics::Reached(metrics::Step::kNoopRun);
  handlePuppetRun();
  metrics::Reached(metrics::Step::kUpgrade);
  metrics::AgentDisabled(puppet::DisablePuppetAgent(kDisableReason));

  UpdateSystem(distribution);

  const std::string installedKernel = GetInstalledKernel();
  if (installedKernel.empty()) util::log::Print("Looks like no kernel is installed on the node");

  metrics::Reached(metrics::Step::kCloseWindow);
  {
    api::Client client;
    closeServiceWindow(client);
  }
  util::log::Print("Service window is closed now for this respective node");

  metrics::Reached(metrics::Step::kKernelQuery);
  if (!installedKernel.empty()) RebootDecision(installedKernel, options.no_reboot);
  return 0;
}

}  // namespace cmd
