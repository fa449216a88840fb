// The package update: one routine per package-manager family.
#pragma once

#include <string>

namespace cmd {

// Upgrades every package with the family's package manager for the
// distribution identifier `distribution`; ends the run itself on failure.
void UpdateSystem(const std::string& distribution);

}  // namespace cmd
