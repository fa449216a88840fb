// The run's outcome as a metrics file for the Prometheus node exporter's
// textfile collector. When KESTRUM_METRICS_FILE names a path, the run writes
// "running" there once it has taken the run lock (or failed to) and passed
// the host checks, and its outcome at every way it can end; a run that finds another holding the run
// lock writes nothing (the file is the live run's). When it is unset or
// empty, nothing of the run changes. The previous file is read at the
// first write: under the run lock when the run holds it.
//
// The run only reports how far it got (Reached, the agent's and kernels'
// state); the place where it ends (a fatal line, cleanupAndExit, a plain
// exit, the normal return, the reboot start) decides the outcome from that.
#pragma once

#include <string>

#include "cmd/kestrum-system-update/assess.h"
#include "cmd/kestrum-system-update/outcome.h"

namespace cmd::metrics {

// --- The run's use -----------------------------------------------------------

// Starts recording to `path` (nullptr or empty: nothing is ever recorded):
// makes a fatal line and a plain exit write the outcome before the process
// ends. The file is neither read nor written yet: a fatal line of the host
// checks reads it and writes its outcome, a run reads it and writes
// "running" at Started.
void Begin(const char* path);

// The run has taken the run lock (`locked`) or could not take it, and has
// passed the host checks: the previous file is read (unless a write came
// before) and "running" is written now. Under the lock, a previous file
// still "running" is the record of a run that was killed: an interrupted run.
void Started(bool locked);

// Another run holds the run lock: nothing is written from now on.
void Withdraw();

// The run takes over the agent that an interrupted run left disabled (an
// interrupted run, counted once with a previous file still "running").
void TookOver();

// The run has reached `step`.
void Reached(Step step);

// The results of disabling and enabling the agent.
void AgentDisabled(bool ok);
void AgentEnabled(bool ok);

// The agent's disable lock `lock_path` exists at the start; its message says
// who disabled it: this program only when it is exactly its reason.
void DisableLockFound(const char* lock_path);

// The running kernel is known and differs (or not) from the newest installed one.
void KernelsCompared(bool differ);

// The package update completed (the upgrade did not stop the run).
void Upgraded();

// The upgrade command completed with a warning (zypper's 106, 107), or cleanly.
void UpgradeWarning(bool warned);

// The refresh of the package lists failed (could not start, ended non-zero or by a signal, or
// said that a repository could not be read), or succeeded, now.
void RefreshFailed(bool failed);

// The host's patch state after the completed upgrade, measured now.
void Assessed(const PatchState& state);

// The running kernel is the newest, and the run reboots (or, with
// -no-reboot, would) because the distribution asks for it.
void DistributionReboot();

// The newer kernel lacks the initramfs that the running one boots with: no reboot.
void InitramfsMissing();

// A pre-upgrade hook failed: the run ends through the clean-up without an upgrade.
void UpgradeVetoed();

// A due reboot does not start: a pre-reboot hook failed (or its record could not be written).
void RebootVetoed();

// The newest kernel is the one that did not boot last time: no reboot.
void RebootUnbootable();

// Whether the host remembers the newest kernel as one that did not boot.
void BootMismatch(bool remembered);

// A reboot into a newer kernel set up the boot loader's fallback (`set`), or could not.
void BootFallback(bool set);
// The hooks of stage `stage` ran, and one `failed` (or none).
void HookStageEnded(const std::string& stage, bool failed);

// No run of stage `stage` is owed (the post-reboot stage: no reboot record
// asks for it): a failure that the previous file carries for it is 0 now.
void StageNotOwed(const std::string& stage);

// The reboot command is about to be started: the outcome is written now.
void RebootStarting();

// The reboot command could not be started after all: no reboot.
void RebootNotStarted();

// The run ends by `ending` (kCleanupExit or kReturn) with `status`: the outcome is written.
void Finish(Ending ending, int status);

}  // namespace cmd::metrics
