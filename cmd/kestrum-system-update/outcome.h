// The outcome of a run as the metrics file records it, and the file's text:
// what the run reported (RunState) and how it ended decide the outcome;
// Render and Parse are the Prometheus text exposition format. Nothing here
// touches a file or the process.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace cmd::metrics {

// A previous file (or an agent lock) larger than this is not ours: it is not read.
constexpr size_t kFileLimit = 64 * 1024;

// How a run ended; the value of the series' "outcome" label.
enum class Outcome {
  kRunning,            // the run has started and not ended (or was killed)
  kHostUnfit,          // a fatal line before the start line
  kAgentDisabled,      // the agent's disable lock was there at the start
  kWindowNotActive,    // the management API says the window is not open
  kAgentBusy,          // an agent run still in progress after 600 s
  kNoopForbids,        // the no-op agent run forbids the update
  kApiFailed,          // the window query could not be made or failed
  kUpgradeFailed,      // the package manager's upgrade failed (agent re-enabled)
  kCloseFailed,        // the window close failed after the upgrade
  kUpdated,            // upgraded; no newer kernel (or none found)
  kRebootStarted,      // upgraded; newer kernel; the reboot was started
  kRebootSkipped,      // upgraded; newer kernel; -no-reboot
  kInitramfsMissing,   // upgraded; newer kernel without the initramfs it needs: no reboot
  kDiskFull,           // upgraded; too little space on / or /boot for a reboot
  kKernelUnknown,      // upgraded; the running kernel could not be queried
  kFatalAfterDisable,  // a fatal line after the agent was disabled
  kInternalError,      // an unexpected failure of the program itself
  kUpgradeVetoed,      // a pre-upgrade hook failed: no upgrade, the window left open
  kRebootVetoed,       // upgraded; a due reboot did not start: a pre-reboot hook failed
  kRebootUnbootable,   // upgraded; the newest kernel did not boot last time: no reboot
  kRebootFailed,       // upgraded; a reboot was due, and its command could not be started
};

const char* OutcomeName(Outcome outcome);

// The steps a run reaches, in order; a stop means what its step says.
enum class Step {
  kPreparation,  // host checks, before the start line
  kStarted,      // start line logged; disable lock next
  kWindowQuery,
  kAgentWait,
  kNoopRun,
  kUpgrade,  // from the agent's disable to the newest-kernel lookup
  kCloseWindow,
  kKernelQuery,  // the running-kernel query
  kDiskGuard,    // the running kernel is known; disk guard, comparison, reboot
};

// The ways a run ends.
enum class Ending { kFatal, kCleanupExit, kPlainExit, kReturn, kRebootStart };

// The host's patch state as a completed upgrade left it.
struct Assessment {
  std::optional<long long> pending;     // none: unknown
  long long pending_held = 0;           // of `pending`: held by the operator
  long long pending_phased = 0;         // of `pending`: deferred by apt's phasing
  std::optional<bool> reboot_required;  // none: unknown
  long long stale_processes = 0;
  std::vector<std::string> stale_units;  // byte order, each once
  long long time = 0;                    // when it was measured
};

// What the run has seen, as far as the metrics care.
struct RunState {
  Step step = Step::kPreparation;      // where the run is: a stop there means what the step says
  bool disable_attempted = false;      // the run has tried to disable the agent
  bool upgraded = false;               // the package update completed
  bool agent_disabled_by_run = false;  // disabled by this run and not enabled since
  bool disable_lock_ours = false;      // the lock found at the start holds this program's reason
  std::optional<bool> kernels_differ;  // known once the running kernel was queried
  bool initramfs_missing = false;      // the newer kernel was not rebooted into for want of one
  bool reboot_started = false;
  bool reboot_not_started = false;       // the reboot command could not be started
  std::optional<bool> refresh_failed;    // known once the package lists were refreshed
  long long refresh_time = 0;            // when they were
  std::optional<bool> upgrade_warning;   // known once the upgrade command completed
  std::optional<Assessment> assessment;  // known once the upgrade completed
  bool distribution_reboot = false;      // rebooting (or not, -no-reboot) for the distribution's sake
  bool interrupted = false;              // the previous run was killed half-way (counted once)
  bool upgrade_vetoed = false;           // a pre-upgrade hook failed
  bool reboot_vetoed = false;            // a due reboot did not start (a pre-reboot hook failed)
  bool reboot_unbootable = false;        // not rebooted for a kernel that did not boot last time
  std::optional<bool> boot_mismatch;     // known once the run looked at the kernel that did not boot
  std::optional<bool> boot_fallback;     // known once a newer kernel's reboot had its fallback, or not
  // By stage name: whether its hooks failed, for the stages that ran one.
  std::map<std::string, bool> hook_failed;
  // The stages that nothing owes a run (no reboot record for the
  // post-reboot stage): a failure that the previous file carries is 0.
  std::set<std::string> hook_not_owed;
};

// The values carried over from the previous file.
struct Previous {
  std::optional<long long> last_success;
  std::optional<long long> last_refresh_success;
  std::optional<bool> agent_left_disabled;
  std::optional<bool> reboot_pending;
  bool running = false;                       // its outcome is still "running"
  std::optional<long long> interrupted_runs;  // the counter of interrupted runs
  // The patch-state series and their timestamp, their lines as they were.
  std::string patch_state;
  std::optional<bool> boot_mismatch;
  std::optional<bool> boot_fallback;
  std::map<std::string, bool> hook_failed;  // by stage name
};

// One file's content.
struct Record {
  long long start = 0;
  std::optional<long long> end;    // none while running
  std::optional<int> exit_status;  // none while running
  Outcome outcome = Outcome::kRunning;
  std::optional<long long> last_success;
  std::optional<long long> last_refresh_success;  // the end of the last refresh that succeeded
  bool agent_left_disabled = false;
  bool reboot_pending = false;
  long long interrupted_runs = 0;        // all runs' interrupted predecessors, this one's included
  std::optional<bool> refresh_failed;    // none when the run did not reach the refresh
  std::optional<bool> upgrade_warning;   // none when the run did not complete an upgrade
  std::optional<Assessment> assessment;  // this run's patch state
  std::string carried_patch_state;       // without one: the previous file's lines
  bool boot_mismatch = false;
  std::optional<bool> boot_fallback;        // the last reboot into a newer kernel's; none before the first
  std::map<std::string, bool> hook_failed;  // by stage name: the last result of each stage that ran a hook
};

// A unit name fit for a label value: valid UTF-8 of at most 256 bytes.
bool FitForLabel(const std::string& unit);

// The outcome of a run in `state` that ends by `ending` with `status`.
Outcome Decide(const RunState& state, Ending ending, int status);

// The record of a run that started at `start` and ends now (`now`) by
// `ending` with `status`; kRunning for the file written at the start.
Record Build(const RunState& state, const Previous& previous, long long start, std::optional<Ending> ending,
             int status, long long now);

// The file's text in the Prometheus text exposition format.
std::string Render(const Record& record);

// The carried-over values of a previous file's text; unknown lines are ignored.
Previous Parse(const std::string& text);

}  // namespace cmd::metrics
