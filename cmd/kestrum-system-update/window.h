// The service-window gate and close: the run's two decisions on the
// management API's answers.
#pragma once

#include "pkg/kestrum/client.h"

namespace cmd {

// True when the API reports the window open, false when it is not open.
// Ends the run through cleanupAndExit when the API cannot be asked or
// answers with a failure.
bool GetServiceWindowStatus(api::KestrumClient& client);

// Returns once the API accepted the close; otherwise ends the run through
// cleanupAndExit.
void closeServiceWindow(api::KestrumClient& client);

}  // namespace cmd
