#include "pkg/puppet/puppet.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "util/exec/runner.h"
#include "util/log/log.h"

namespace puppet {

const char* const kCatalogRunLock = "/opt/puppetlabs/puppet/cache/state/agent_catalog_run.lock";
const char* const kDisabledLock = "/opt/puppetlabs/puppet/cache/state/agent_disabled.lock";

bool EnablePuppetAgent() {
  if (util::exec::Drain("puppet agent --enable").failed()) {
    util::log::Print("Failed To Enable Puppet");
    return false;
  }
  util::log::Print("Successfully Enabled Puppet");
  return true;
}

bool DisablePuppetAgent(const std::string& msg) {
  if (util::exec::Drain("puppet agent --disable '" + msg + "'").failed()) {
    util::log::Print("Failed To Disable Puppet");
    return false;
  }
  util::log::Print("Successfully Disabled Puppet");
  return true;
}

AgentRun RunPuppetAgent(const std::string& noopStatus) {
  const std::string line = "puppet agent -t --" + noopStatus + " --detailed-exitcodes";
  util::log::Print("Running puppet agent in '" + noopStatus + "' mode");
  const util::exec::Outcome o = util::exec::Copy(line);
  if (o.failed()) util::log::Print(o.error);
  util::log::Print("Completed puppet agent run");
  AgentRun run;
  run.exit_status = o.exit_status;
  run.ran = o.failure != util::exec::Failure::kStart && o.failure != util::exec::Failure::kSignal &&
            o.failure != util::exec::Failure::kSplit;
  return run;
}

bool isPuppetAgentRunning(const std::string& lock) {
  struct stat st {};
  if (::stat(lock.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

void WaitForPuppetAgent(const std::string& lock, const std::function<void(int)>& pause) {
  for (int timeout = 600;; timeout -= 5) {
    if (!isPuppetAgentRunning(lock)) return;
    if (timeout <= 0) {
      util::log::Print("Puppet is running, aborting");
      std::exit(0);
    }
    pause(5);
  }
}

void Pause(int seconds) {
  for (auto left = static_cast<unsigned>(seconds); left > 0;) left = ::sleep(left);
}

void WaitForPuppetAgent() { WaitForPuppetAgent(kCatalogRunLock, Pause); }

}  // namespace puppet
