#include "cmd/kestrum-system-update/puppet_run.h"

#include <cstdlib>
#include <map>
#include <string>

#include "pkg/puppet/puppet.h"
#include "util/log/log.h"

namespace cmd {

void handlePuppetRun() {
  const std::map<std::string, int> puppetExitCodes = {{"two", 2}, {"four", 4}, {"six", 6}};
  const puppet::AgentRun run = puppet::RunPuppetAgent("noop");

  // An agent that never ran, or was killed mid-run, has not checked the
  // host: it stops the update just like a failed run.
  const int status = run.ran ? run.exit_status : 1;
  if (status == 0 || status == puppetExitCodes.at("two")) {
    util::log::Print("Everything is fine with puppet agent run, let's continue.");
    return;
  }
  if (status == 1) {
    util::log::Print("Puppet run failed, or wasn't attempted due to another run already in progress.");
  } else if (status == puppetExitCodes.at("four") || status == puppetExitCodes.at("six")) {
    util::log::Print("Puppet has pending changes, aborting.");
  } else {
    util::log::Print("Puppet failed with exit code", status, ", aborting.");
  }
  std::exit(0);
}

}  // namespace cmd
