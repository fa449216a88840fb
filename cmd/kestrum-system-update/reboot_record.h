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

struct RebootRecord {
  std::string boot_id;  // of the boot that the reboot ended
  std::string kernel;   // the kernel it reboots into
  std::string reason;   // kReasonKernel or kReasonDistribution
  long long time = 0;   // when, in seconds since the epoch
};

// The record's text: one NAME=value line each for boot_id, kernel, reason and time.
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

// Right before a reboot that will really start (into `kernel`, for
// `reason`, from `running`): runs the pre-reboot hooks, then writes the
// record. False, after its line, when a hook failed or the record cannot
// be written: the reboot does not start.
bool PrepareReboot(const HostAccess& host, const std::string& running, const std::string& kernel,
                   const char* reason);

// At the start of every run: when the reboot record exists and the boot
// id differs, the host came back from the reboot that this program
// started. Asks the running kernel, logs the kernel the host came back on
// (and remembers the record's kernel when the boot loader did not boot
// it), runs the post-reboot hooks and removes the record. With the same
// boot id nothing happens; a record that cannot be read or is malformed
// is logged and removed.
void CheckRebootRecord(const HostAccess& host);

}  // namespace cmd
