// The kernel steps: the newest installed kernel image in /boot, and the
// reboot decision that compares it with the running kernel, guards the free
// disk space and reboots into the new kernel.
#pragma once

#include <functional>
#include <string>

#include "util/exec/runner.h"

namespace cmd {

// The reboot command, and how long the run waits for it: systemd's reboot
// returns once PID 1 has taken the request, and the host's units are then
// stopped in order while the run ends.
constexpr const char* kRebootCommand = "reboot";
constexpr int kRebootWaitSeconds = 60;

// The version of the newest /boot/vmlinuz-* image, or empty when there is
// none or /boot cannot be read.
std::string GetInstalledKernel();

// As GetInstalledKernel, for the entries of `boot_dir`: the entry paths
// ("<boot_dir>/vmlinuz-...") are put in `sort -V` order and the last one is
// returned without everything up to and including its last "vmlinuz-".
std::string GetInstalledKernelFrom(const std::string& boot_dir);

// Whether `boot_dir` holds a non-empty initramfs of kernel `version` under
// one of the families' names: initrd.img-VERSION (Debian, Ubuntu),
// initramfs-VERSION.img (RHEL, CentOS), initrd-VERSION (SLES).
bool HasInitramfs(const std::string& boot_dir, const std::string& version);

// After the window was closed, for a non-empty installed kernel: queries
// the running kernel ("uname -r"), guards the disk space and, when the
// kernels differ, cleans up and runs "reboot" (unless `noReboot`), its
// output copied to standard output, for at most kRebootWaitSeconds; a reboot
// command that cannot be started, fails or does not end in time is logged.
// A newer kernel without the initramfs that the running one boots with is
// not rebooted into: the run then ends as with `noReboot`, with a line of
// its own. Ends the run through cleanupAndExit when the running kernel is
// unknown.
void RebootDecision(const std::string& installedKernel, bool noReboot);

// As RebootDecision, for the images in `boot_dir` and with `disk_guard` in
// place of disk::CheckDiskSize.
void RebootDecision(const std::string& installedKernel, bool noReboot, const std::string& boot_dir,
                    const std::function<void()>& disk_guard);

// As RebootDecision with `boot_dir` and `disk_guard`; with
// `distribution_reboot` (the host's distribution asks for a reboot and the
// operator allows one for it), the running kernel that is the newest
// installed one is rebooted too: the disk guard, the clean-up, its own line
// and "reboot" (unless `noReboot`). A newer kernel decides as
// without it.
void RebootDecision(const std::string& installedKernel, bool noReboot, const std::string& boot_dir,
                    const std::function<void()>& disk_guard, bool distribution_reboot);

// What the run adds to the decision: the memory of a kernel that did not
// boot, and the steps around a reboot.
struct RebootGuards {
  // The file that names a kernel the boot loader did not boot after the
  // last reboot (empty: none). While the newest kernel is that one, no
  // reboot for it; a newer one, or that one running, clears it.
  std::string unbootable_kernel;
  // For a reboot that will really start (not with `noReboot`):
  // `before_cleanup` before the clean-up, with the running kernel, the one
  // it reboots into and the reason (kReasonKernel, kReasonDistribution);
  // `before_line` after the clean-up, right before the reboot line. Either
  // false: no reboot (it logged why). `not_started`: the reboot command
  // could not be started, or it failed (after that line). Empty ones: true,
  // nothing.
  std::function<bool(const std::string& running, const std::string& kernel, const char* reason)>
      before_cleanup;
  std::function<bool()> before_line;
  // For a reboot into a newer kernel that will really start, after
  // `before_line`, right before the reboot line: the boot loader's
  // fallback, from the running kernel to the one it reboots into.
  std::function<void(const std::string& running, const std::string& kernel)> before_kernel_line;
  std::function<void()> not_started;
  // The clock of the reboot command's bound; empty: the steady clock.
  util::exec::Clock clock;
};

// As RebootDecision with `boot_dir`, `disk_guard` and `distribution_reboot`, with `guards`.
void RebootDecision(const std::string& installedKernel, bool noReboot, const std::string& boot_dir,
                    const std::function<void()>& disk_guard, bool distribution_reboot,
                    const RebootGuards& guards);

}  // namespace cmd
