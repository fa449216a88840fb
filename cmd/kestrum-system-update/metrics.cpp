#include "cmd/kestrum-system-update/metrics.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "cmd/kestrum-system-update/run.h"
#include "pkg/puppet/puppet.h"
#include "util/log/log.h"
#include "util/safe_dir.h"

namespace cmd::metrics {
namespace {

// The process-wide recording: set by Begin, used by the run's endings.
struct Recording {
  std::string path;
  long long start = 0;
  std::optional<Previous> previous;  // read at the first write
  RunState state;
  bool finished = false;
  bool failure_logged = false;
  bool withdrawn = false;  // another run holds the run lock: the file is its
};

std::optional<Recording>& TheRecording() {
  static std::optional<Recording> r;
  return r;
}

// The previous file's values, read once: at Started, under the run lock
// when the run holds it, so that a run that ends meanwhile is read as it
// ended; or at an ending before Started: a fatal line of the host checks
// (the root check's comes before the lock, the others' under it).
const Previous& PreviousRun(Recording& r) {
  if (!r.previous) {
    const std::optional<std::string> old = util::ReadSmallFileSafely(r.path, kFileLimit);
    r.previous = old ? Parse(*old) : Previous{};
  }
  return *r.previous;
}

void WriteRecord(std::optional<Ending> ending, int status) {
  auto& r = TheRecording();
  if (!r || r->withdrawn) return;
  const Record record =
      Build(r->state, PreviousRun(*r), r->start, ending, status, static_cast<long long>(std::time(nullptr)));
  const std::string reason = util::ReplaceFileSafely(r->path, Render(record));
  // One line per run, even when several of its writes fail.
  if (!reason.empty() && !r->failure_logged) {
    r->failure_logged = true;
    util::log::Print("Failed to write metrics file " + r->path + ":", reason);
  }
}

void EndRun(Ending ending, int status) {
  auto& r = TheRecording();
  if (!r || r->finished) return;
  r->finished = true;
  WriteRecord(ending, status);
}

}  // namespace

void Begin(const char* path) {
  if (path == nullptr || *path == '\0') return;
  Recording r;
  r.path = path;
  r.start = static_cast<long long>(std::time(nullptr));
  TheRecording() = std::move(r);
  util::log::OnFatal([] { EndRun(Ending::kFatal, 1); });
  // Every std::exit that does not come through Finish is a plain stop.
  std::atexit([] { EndRun(Ending::kPlainExit, 0); });
}

void Started(bool locked) {
  auto& r = TheRecording();
  if (!r) return;
  if (locked && PreviousRun(*r).running) r->state.interrupted = true;
  WriteRecord(std::nullopt, 0);
}

void Withdraw() {
  if (auto& r = TheRecording()) r->withdrawn = true;
}

void TookOver() {
  if (auto& r = TheRecording()) r->state.interrupted = true;
}

void Reached(Step step) {
  if (auto& r = TheRecording()) r->state.step = step;
}

void AgentDisabled(bool ok) {
  auto& r = TheRecording();
  if (!r) return;
  r->state.disable_attempted = true;
  if (ok) r->state.agent_disabled_by_run = true;
}

void Upgraded() {
  if (auto& r = TheRecording()) r->state.upgraded = true;
}

void UpgradeWarning(bool warned) {
  if (auto& r = TheRecording()) r->state.upgrade_warning = warned;
}

void AgentEnabled(bool ok) {
  if (auto& r = TheRecording(); r && ok) r->state.agent_disabled_by_run = false;
}

void DisableLockFound(const char* lock_path) {
  auto& r = TheRecording();
  if (!r) return;
  r->state.disable_lock_ours =
      puppet::DisabledMessage(lock_path) == std::optional<std::string>(kDisableReason);
}

void KernelsCompared(bool differ) {
  if (auto& r = TheRecording()) {
    r->state.step = Step::kDiskGuard;
    r->state.kernels_differ = differ;
  }
}

void RefreshFailed(bool failed) {
  if (auto& r = TheRecording()) {
    r->state.refresh_failed = failed;
    r->state.refresh_time = static_cast<long long>(std::time(nullptr));
  }
}

void Assessed(const PatchState& state) {
  auto& r = TheRecording();
  if (!r) return;
  Assessment a;
  a.pending = state.pending;
  a.pending_held = state.pending_held;
  a.pending_phased = state.pending_phased;
  a.reboot_required = state.reboot_required;
  a.stale_processes = state.stale_processes;
  a.stale_units = state.stale_units;
  a.time = static_cast<long long>(std::time(nullptr));
  r->state.assessment = std::move(a);
}

void DistributionReboot() {
  if (auto& r = TheRecording()) r->state.distribution_reboot = true;
}

void InitramfsMissing() {
  if (auto& r = TheRecording()) r->state.initramfs_missing = true;
}

void UpgradeVetoed() {
  if (auto& r = TheRecording()) r->state.upgrade_vetoed = true;
}

void RebootVetoed() {
  if (auto& r = TheRecording()) r->state.reboot_vetoed = true;
}

void RebootUnbootable() {
  if (auto& r = TheRecording()) r->state.reboot_unbootable = true;
}

void BootMismatch(bool remembered) {
  if (auto& r = TheRecording()) r->state.boot_mismatch = remembered;
}

void BootFallback(bool set) {
  if (auto& r = TheRecording()) r->state.boot_fallback = set;
}

void HookStageEnded(const std::string& stage, bool failed) {
  if (auto& r = TheRecording()) r->state.hook_failed[stage] = failed;
}

void StageNotOwed(const std::string& stage) {
  if (auto& r = TheRecording()) r->state.hook_not_owed.insert(stage);
}

void RebootStarting() {
  auto& r = TheRecording();
  if (!r) return;
  WriteRecord(Ending::kRebootStart, 0);
  r->state.reboot_started = true;
}

void RebootNotStarted() {
  if (auto& r = TheRecording()) {
    r->state.reboot_started = false;
    r->state.reboot_not_started = true;
  }
}

void Finish(Ending ending, int status) { EndRun(ending, status); }

}  // namespace cmd::metrics
