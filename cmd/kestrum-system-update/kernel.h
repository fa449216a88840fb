// The kernel steps: the newest installed kernel and the reboot decision.
#pragma once

#include <string>

namespace cmd {

// The version of the newest /boot/vmlinuz-* image, or empty when none.
std::string GetInstalledKernel();

// After the window was closed, for a non-empty installed kernel: queries
// the running kernel, guards the disk space and, when the kernels differ,
// cleans up and reboots (unless `noReboot`).
void RebootDecision(const std::string& installedKernel, bool noReboot);

}  // namespace cmd
