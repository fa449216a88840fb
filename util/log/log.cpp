/*
 * Formats messages behind a local date and time prefix and writes them to standard error.
 * FatalLine also calls the hook registered through OnFatal, flushes standard output and ends the
 * process with status 1. It uses _Exit, which skips atexit handlers and static destructors.
 */
#include "util/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "util/io.h"

namespace util::log {
namespace {

void (*fatal_hook)() = nullptr;

}  // namespace

void OnFatal(void (*hook)()) { fatal_hook = hook; }

std::string FormatLine(const std::string& message, std::time_t when) {
  std::tm tm{};
  ::localtime_r(&when, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = prefix + message;
  // A message that already ends in a newline does not get a second one. The prefix is never empty,
  // so back() is always valid here.
  if (line.back() != '\n') line += '\n';
  return line;
}

void Line(const std::string& message) {
  // A standard error that cannot be written leaves nowhere to report to.
  util::WriteAll(STDERR_FILENO, FormatLine(message, std::time(nullptr)));
}

void FatalLine(const std::string& message) {
  Line(message);
  if (fatal_hook != nullptr) fatal_hook();
  // Flushed by hand because _Exit does not flush stdio buffers.
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace util::log
