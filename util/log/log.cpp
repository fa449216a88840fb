#include "util/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace util::log {
namespace {

void (*fatalHook)() = nullptr;

}  // namespace

void OnFatal(void (*hook)()) { fatalHook = hook; }

std::string FormatLine(const std::string& message, std::time_t when) {
  std::tm tm{};
  ::localtime_r(&when, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = prefix + message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void Line(const std::string& message) {
  const std::string line = FormatLine(message, std::time(nullptr));
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report to
    done += static_cast<size_t>(n);
  }
}

void FatalLine(const std::string& message) {
  Line(message);
  if (fatalHook != nullptr) fatalHook();
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace util::log
