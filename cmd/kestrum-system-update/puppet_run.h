// The verdict on the agent's no-op run.
#pragma once

namespace cmd {

// Runs the agent in no-op mode and returns when its exit status allows the
// update (0 or 2); otherwise logs the verdict and ends the process with
// status 0 without clean-up.
void handlePuppetRun();

}  // namespace cmd
