#include <cstdlib>
#include <exception>

#include "cmd/kestrum-system-update/metrics.h"
#include "cmd/kestrum-system-update/run.h"
#include "util/exec/runner.h"
#include "util/flags/flags.h"
#include "util/log/log.h"
#include "util/openssl.h"

int main(int argc, char** argv) {
  // The command line comes first: nothing is logged, run or changed before it.
  const util::flags::Options options = util::flags::ParseOrExit(argc, argv);
  util::InitOpenSsl();
  util::exec::PrepareProcess();
  // Operators' opt-in: the run's outcome for the node exporter's textfile
  // collector. Begin arms the endings (a fatal line of the host checks
  // writes its outcome); the previous file is read and "running" written
  // only once the run holds the run lock, so a second run that finds another
  // holding it leaves that run's file alone, and a run that starts as
  // another ends reads that run's last word.
  cmd::metrics::Begin(std::getenv("KESTRUM_METRICS_FILE"));
  int status = 1;
  try {
    status = cmd::Run(options);
  } catch (const std::exception& e) {
    // The run's armed clean-up has already run while unwinding.
    util::log::Print("unexpected internal error:", e.what());
  } catch (...) {
    util::log::Print("unexpected internal error");
  }
  cmd::metrics::Finish(cmd::metrics::Ending::kReturn, status);
  return status;
}
