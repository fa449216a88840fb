#include "cmd/kestrum-system-update/update.h"

namespace cmd {

void UpdateSystem(const std::string&) {}

}  // namespace cmd
