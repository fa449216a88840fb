#include "cmd/kestrum-system-update/window.h"

namespace cmd {

bool GetServiceWindowStatus(api::KestrumClient&) { return true; }

void closeServiceWindow(api::KestrumClient&) {}

}  // namespace cmd
