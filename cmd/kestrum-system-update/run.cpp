#include "cmd/kestrum-system-update/run.h"

#include <cstdlib>

namespace cmd {

void cleanup() {}

void cleanupAndExit() {
  cleanup();
  std::exit(0);
}

int Run(const util::flags::Options&) { return 0; }

}  // namespace cmd
