// Puppet agent control through the agent's command-line program: enable,
// disable, one agent run with its output passed on, and waiting while an
// agent run is in progress. Every command that fails in any way (non-zero
// exit, not startable, ended by a signal) is reported as a failure.
#pragma once

#include <functional>
#include <optional>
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

// The `disabled_message` of the agent's disable lock at `lock`: none when the
// file is missing, unreadable, larger than 64 KiB, not a JSON object or has
// no such text.
std::optional<std::string> DisabledMessage(const std::string& lock);

// Whether the process `pid` of `proc` (/proc) is an agent, by Puppet's own
// rule for its run lock: its command name (comm) is "puppet" or starts with
// "puppet-", or it holds "ruby" and its arguments (cmdline) hold "puppet".
// False for a process that `proc` does not have.
bool IsAgentProcess(long pid, const std::string& proc);

// Whether an agent run counts as in progress: the lock at `lock` names a
// live agent process of `proc` (/proc), or its status or text cannot be
// queried for any reason but a missing file. A lock whose text is not a
// process id, names no live process or one that is not an agent's is stale,
// as Puppet itself takes it: no run in progress (the lock is left alone).
bool isPuppetAgentRunning(const std::string& lock, const std::string& proc);

// Returns once no agent run is in progress. Looks at the lock every 5
// seconds for 600 seconds (121 looks); still running at the last look:
// logs "Puppet is running, aborting" and exits with status 0.
void WaitForPuppetAgent();

// The agent wait's pause: sleeps `seconds` whole, through interruptions.
void Pause(int seconds);

// WaitForPuppetAgent for the lock at `lock` and the processes of `proc`,
// pausing with `pause(seconds)`.
void WaitForPuppetAgent(const std::string& lock, const std::string& proc,
                        const std::function<void(int)>& pause);

}  // namespace puppet
