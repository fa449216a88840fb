#include "cmd/kestrum-system-update/kernel.h"

namespace cmd {

std::string GetInstalledKernel() { return {}; }

void RebootDecision(const std::string&, bool) {}

}  // namespace cmd
