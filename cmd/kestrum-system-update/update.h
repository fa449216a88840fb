// The package update: one routine per package-manager family.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/pkglock/pkglock.h"

namespace cmd {

// The package managers' locks that the update waits for, per family.
struct PackageLocks {
  std::vector<pkglock::Lock> debian;   // apt's and dpkg's
  std::vector<pkglock::Lock> red_hat;  // yum's and dnf's
};

// The host's own: pkglock::DebianLocks() and pkglock::RedHatLocks().
PackageLocks HostPackageLocks();

// Upgrades every package with the family's package manager for the
// distribution identifier `distribution`; ends the run itself on failure.
// Before the family's first package command it waits, up to 600 seconds,
// while another process holds one of the package manager's locks.
void UpdateSystem(const std::string& distribution);

// UpdateSystem for the locks `locks`, the wait pausing with `pause(seconds)`.
void UpdateSystem(const std::string& distribution, const PackageLocks& locks,
                  const std::function<void(int)>& pause);

}  // namespace cmd
