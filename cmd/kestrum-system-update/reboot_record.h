// The reboot record: what the run knew when it started a reboot (the boot
// id, the kernel it rebooted into, why, when), kept across the reboot, so
// that the first run after it can tell that the host came back, and on
// which kernel; and the memory of a kernel that the boot loader did not
// boot, which keeps the reboot decision from rebooting for it again.
#pragma once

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
// younger one may still be followed by it.
constexpr long long kRebootUnderWaySeconds = 600;

struct RebootRecord {
  std::string boot_id;  // of the boot that the reboot ended
  std::string kernel;   // the kernel it reboots into
  std::string reason;   // kReasonKernel or kReasonDistribution
  long long time = 0;   // when, in seconds since the epoch
  std::string running;  // the kernel that ran then; empty: not known (a record of an older version)
  // The post-reboot stage failed and runs again at the next run: after the
  // host came back (its line logged), or as the put-back of a reboot that
  // did not happen. At most one of the two.
  bool came_back = false;
  bool cancelled = false;
  // The boot loader boots `kernel` once, with `running` as its default:
  // once the host has come back on `kernel` and the post-reboot stage
  // passed, `kernel` becomes the default.
  bool boot_fallback = false;
};

// The record's text: one NAME=value line each for boot_id, kernel, reason
// and time, then running when known, came_back=yes or cancelled=yes when
// set, and boot_fallback=yes when set.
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

// The steps of one reboot that will really start, into `kernel` for
// `reason` from `running`: the pre-reboot hooks (before the clean-up), the
// record (after it, right before the reboot line) and, when the reboot does
// not start after all once a pre-reboot hook has started, the put-back:
// the post-reboot hooks with KESTRUM_REBOOT_CANCELLED=yes, and the record
// removed (kept for the next run's put-back when a hook of it failed).
class RebootPreparation {
 public:
  RebootPreparation(const HostAccess& host, std::string running, std::string kernel, const char* reason);

  // Runs the pre-reboot hooks. False, after its line and the put-back,
  // when one failed: the reboot does not start.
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
};

// At the start of every run, when the reboot record exists:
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
// is logged and removed.
void CheckRebootRecord(const HostAccess& host);

}  // namespace cmd
