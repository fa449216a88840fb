// The reboot record: what the run knew when it started a reboot (the boot
// id, the kernel it rebooted into, why, when), kept across the reboot, so
// that the first run after it can tell that the host came back, and on
// which kernel; and the memory of a kernel that the boot loader did not
// boot, which keeps the reboot decision from rebooting for it again.
#pragma once

#include <optional>
#include <string>

#include "util/result.h"

namespace cmd {

struct HostAccess;

// The reasons of a reboot, as the record and KESTRUM_REBOOT_REASON name them.
constexpr const char* kReasonKernel = "kernel";
constexpr const char* kReasonDistribution = "distribution";

// Set to "yes" for the post-reboot hooks that put back a host that did not
// reboot after all; unset for every other hook.
constexpr const char* kRebootCancelled = "KESTRUM_REBOOT_CANCELLED";

// A record of this boot older than this did not lead to a reboot; a
// younger one may still be followed by it. Its age is measured on the boot
// clock (CLOCK_BOOTTIME, which counts suspend and is not stepped with the
// wall clock); a record without its boot time (written by an older
// version) is judged on the wall clock, a time ahead of it counting as
// older.
constexpr long long kRebootUnderWaySeconds = 600;

struct RebootRecord {
  std::string boot_id;  // of the boot that the reboot ended
  std::string kernel;   // the kernel it reboots into
  std::string reason;   // kReasonKernel or kReasonDistribution
  long long time = 0;   // when, in seconds since the epoch
  // When, in seconds since the boot on the boot clock; none: not known (a record of an older version).
  std::optional<long long> since_boot;
  std::string running;  // the kernel that ran then; empty: not known (a record of an older version)
  // The post-reboot stage failed and runs again at the next run: after the
  // host came back (its line logged), or as the put-back of a reboot that
  // did not happen. At most one of the two.
  bool came_back = false;
  bool cancelled = false;
  // Written before the first pre-reboot hook starts, and completed (without
  // it) right before the reboot line: while it is set, the run that wrote it
  // has not reached its reboot. Not with came_back or cancelled.
  bool prepared = false;
  // The boot loader boots `kernel` once, with `running` as its default:
  // once the host has come back on `kernel` and the post-reboot stage
  // passed, `kernel` becomes the default.
  bool boot_fallback = false;
};

// The record's text: one NAME=value line each for boot_id, kernel, reason
// and time, then since_boot and running when known, came_back=yes,
// cancelled=yes or prepared=yes when set, and boot_fallback=yes when set.
std::string FormatRebootRecord(const RebootRecord& record);

// A record's text back; the error says what is wrong with it. Lines of
// other names are ignored.
util::Result<RebootRecord> ParseRebootRecord(const std::string& text);

// This boot's id from `path` (/proc/sys/kernel/random/boot_id), without its line end.
util::Result<std::string> ReadBootId(const std::string& path);

// Writes `record` to `path` atomically and durably (the file and its
// directory synced), making the directory when it is missing. Returns an
// empty text or the reason.
std::string WriteRebootRecord(const std::string& path, const RebootRecord& record);

// The kernel remembered at `path` as one that did not boot; empty: none.
std::string RememberedUnbootable(const std::string& path);

// The seconds since this boot on the boot clock of `host` (CLOCK_BOOTTIME
// when it has none); none when that clock cannot be read.
std::optional<long long> BootClockNow(const HostAccess& host);

// The steps of one reboot that will really start, into `kernel` for
// `reason` from `running`: the record marked prepared before the first
// pre-reboot hook starts (when the stage has a hook to run), the pre-reboot
// hooks (before the clean-up), the record completed (after it, right before
// the reboot line) and, when the reboot does not start after all once a
// pre-reboot hook has started, the put-back: the post-reboot hooks with
// KESTRUM_REBOOT_CANCELLED=yes, and the record removed (kept for the next
// run's put-back when a hook of it failed). A record that cannot be removed
// logs "Failed to remove the reboot record: REASON".
class RebootPreparation {
 public:
  RebootPreparation(const HostAccess& host, std::string running, std::string kernel, const char* reason);

  // Writes the record marked prepared when the stage has a hook, then runs
  // the pre-reboot hooks. False, after its line (and the put-back), when the
  // record cannot be written or a hook failed: the reboot does not start.
  bool RunPreRebootHooks();

  // Writes the record. False, after its line and the put-back, when it
  // cannot be written: the reboot does not start.
  bool WriteRecord();

  // The boot loader's fallback is in place: the record says so, for the
  // run after the reboot.
  void RecordBootFallback();

  // The reboot command could not be started (its line is logged): the put-back.
  void NotStarted();

 private:
  void PutBack();
  // The record of this reboot, written now in the boot `boot_id`.
  RebootRecord Record(const std::string& boot_id) const;

  const HostAccess& host_;
  std::string running_, kernel_;
  const char* reason_;
  bool hooks_started_ = false;
  bool record_written_ = false;  // a record of this reboot, prepared or complete, is on disk
};

// At the start of every run, when the reboot record exists:
// - still marked prepared, found by a run that holds the run lock (`run_locked`):
//   the run that wrote it died before its reboot line. Logs so and runs the
//   post-reboot hooks with KESTRUM_REBOOT_CANCELLED=yes at once, on this
//   boot or another. A run without the run lock leaves it alone;
// - of another boot: the host came back from the reboot that this program
//   started. Asks the running kernel, logs the kernel the host came back on
//   (and remembers the record's kernel when the boot loader did not boot
//   it) and runs the post-reboot hooks;
// - of this boot and older than kRebootUnderWaySeconds: the reboot did not
//   happen. Logs so and runs the post-reboot hooks with
//   KESTRUM_REBOOT_CANCELLED=yes. A younger one is kept: the reboot may be
//   under way;
// - of a failed post-reboot stage (came_back or cancelled): runs that stage
//   again, without the came-back line.
// When the stage's hooks all passed the record is removed (and, after a
// reboot with the boot loader's fallback that came back on its kernel,
// that kernel becomes the boot loader's default); else it is kept
// (marked) for the next run. A record that cannot be read or is malformed
// is logged and removed. A record whose stage passed but that could not be
// removed is noted in `host.passed_record` (for this boot): later runs try
// the removal again and run no stage for it. Without a record (or with
// such a one) no post-reboot stage is owed, and its gauge says so.
void CheckRebootRecord(const HostAccess& host, bool run_locked);

}  // namespace cmd
