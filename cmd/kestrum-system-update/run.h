// The update run: the sequence of steps from the command line to the final
// clean-up, and the two clean-up operations through which a run ends in an
// orderly way.
#pragma once

#include "util/flags/flags.h"

namespace cmd {

// Re-enables the agent (logging "Not able to remove agent disable file" when
// that fails) and logs the closing line. Always returns.
void cleanup();

// cleanup, then ends the process with status 0 at once.
[[noreturn]] void cleanupAndExit();

// The whole run after the command line was parsed; returns the exit status.
int Run(const util::flags::Options& options);

}  // namespace cmd
