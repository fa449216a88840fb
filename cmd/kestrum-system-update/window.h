// The service-window gate and close: the run's two decisions on the
// management API's answers. A window that is not open is no failure; every
// failure of either exchange ends the run through cleanupAndExit.
#pragma once

#include <map>
#include <string>

#include "pkg/kestrum/client.h"
#include "util/http.h"
#include "util/result.h"

namespace cmd {

// The status codes that count as an accepted close: 202, 204 and 208.
extern const std::map<int, bool> closeWindowSuccessStatuses;

// True when the API reports the window open, false when it is not open.
// Ends the run through cleanupAndExit when the API cannot be asked or
// answers with a failure.
bool GetServiceWindowStatus(api::KestrumClient& client);

// The "data" string of a window-status body with white space (Unicode
// White_Space) trimmed at both ends, or the empty text after a logged
// failure.
std::string GetIsServiceWindow(const std::string& body);

// The close request's response, or its error after logging it.
util::Result<util::Response> CloseWindow(api::KestrumClient& client);

// Returns once the API accepted the close; otherwise ends the run through
// cleanupAndExit.
void closeServiceWindow(api::KestrumClient& client);

}  // namespace cmd
