// The kernel steps: the newest installed kernel image in /boot, and the
// reboot decision that compares it with the running kernel, guards the free
// disk space and reboots into the new kernel.
#pragma once

#include <functional>
#include <string>

namespace cmd {

// The version of the newest /boot/vmlinuz-* image, or empty when there is
// none or /boot cannot be read.
std::string GetInstalledKernel();

// As GetInstalledKernel, for the entries of `boot_dir`: the entry paths
// ("<boot_dir>/vmlinuz-...") are put in `sort -V` order and the last one is
// returned without everything up to and including its last "vmlinuz-".
std::string GetInstalledKernelFrom(const std::string& boot_dir);

// After the window was closed, for a non-empty installed kernel: queries
// the running kernel ("uname -r"), guards the disk space and, when the
// kernels differ, cleans up and starts "reboot --force" (unless `noReboot`).
// Ends the run through cleanupAndExit when the running kernel is unknown.
void RebootDecision(const std::string& installedKernel, bool noReboot);

// As RebootDecision, with `disk_guard` in place of disk::CheckDiskSize.
void RebootDecision(const std::string& installedKernel, bool noReboot,
                    const std::function<void()>& disk_guard);

}  // namespace cmd
