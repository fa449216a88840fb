#include "util/exec/runner.h"
#include "util/flags/flags.h"

int main(int argc, char** argv) {
  const util::flags::Options options = util::flags::ParseOrExit(argc, argv);
  util::exec::PrepareProcess();
  (void)options;
  return 0;
}
