// Puppet agent control through the agent's command-line program: enable,
// disable, one agent run with its output passed on, and waiting while an
// agent run is in progress. Every command that fails in any way (non-zero
// exit, not startable, ended by a signal) is reported as a failure.
#pragma once

#include <functional>
#include <string>

namespace puppet {

// The agent's lock files.
extern const char* const kCatalogRunLock;
extern const char* const kDisabledLock;

// "puppet agent --enable", drained; logs the outcome, true on success.
bool EnablePuppetAgent();

// "puppet agent --disable '<msg>'" with the reason as one argument, drained;
// logs the outcome, true on success.
bool DisablePuppetAgent(const std::string& msg);

struct AgentRun {
  int exit_status = 0;  // the runner's exit status of the agent run
  bool ran = true;      // false when the agent could not start or a signal ended it
};

// "puppet agent -t --<noopStatus> --detailed-exitcodes" with its output
// copied to standard output as it comes; logs the announcement, the
// failure text when there is one, and "Completed puppet agent run".
AgentRun RunPuppetAgent(const std::string& noopStatus);

// Whether an agent run counts as in progress: the lock at `lock` exists, or
// its status cannot be queried for any reason but a missing file.
bool isPuppetAgentRunning(const std::string& lock);

// Returns once no agent run is in progress. Looks at the lock every 5
// seconds for 600 seconds (121 looks); still running at the last look:
// logs "Puppet is running, aborting" and exits with status 0.
void WaitForPuppetAgent();

// The agent wait's pause: sleeps `seconds` whole, through interruptions.
void Pause(int seconds);

// WaitForPuppetAgent for the lock at `lock`, pausing with `pause(seconds)`.
void WaitForPuppetAgent(const std::string& lock, const std::function<void(int)>& pause);

}  // namespace puppet
