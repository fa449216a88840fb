#include "cmd/kestrum-system-update/puppet_run.h"

namespace cmd {

void handlePuppetRun() {}

}  // namespace cmd
