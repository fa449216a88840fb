#include "cmd/kestrum-system-update/run.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "cmd/kestrum-system-update/kernel.h"
#include "cmd/kestrum-system-update/puppet_run.h"
#include "cmd/kestrum-system-update/update.h"
#include "cmd/kestrum-system-update/window.h"
#include "pkg/kestrum/client.h"
#include "pkg/puppet/puppet.h"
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
  if (!puppet::EnablePuppetAgent()) util::log::Print("Not able to remove agent disable file");
  util::log::Print("Ending Kestrum System Update Script");
}

void cleanupAndExit() {
  cleanup();
  std::exit(0);
}

int Run(const util::flags::Options&) { return 0; }

}  // namespace cmd
