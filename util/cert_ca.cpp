#include "util/cert.h"

#include "util/exec/runner.h"

namespace util {

bool IsCaCertificateInstalled(const std::string& cmd) { return exec::Drain(cmd).exit_status == 0; }

}  // namespace util
