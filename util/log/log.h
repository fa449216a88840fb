// The process log: one line per call on standard error, prefixed with the
// local date and time ("2026/12/16 01:33:32 message"). Operands are joined
// by one blank; the newline is added unless the message already ends in one.
// Each line goes out in a single write, so lines never interleave.
#pragma once

#include <ctime>
#include <sstream>
#include <string>
#include <utility>

namespace util::log {

// The prefixed line for `message` at local time `when`, newline included.
std::string FormatLine(const std::string& message, std::time_t when);

// Writes `message` as one log line now.
void Line(const std::string& message);

// Writes `message` as one log line and ends the process with status 1 at
// once: no clean-up of the run takes place.
[[noreturn]] void FatalLine(const std::string& message);

// Registers `hook` to run after a fatal line is written and before the
// process exits (nullptr: none). It must not end the process itself.
void OnFatal(void (*hook)());

// Joins operands with one blank, each written as by operator<<.
template <class... Args>
std::string Join(const Args&... args) {
  std::ostringstream out;
  bool first = true;
  ((out << (first ? "" : " ") << args, first = false), ...);
  return out.str();
}

template <class... Args>
void Print(const Args&... args) {
  Line(Join(args...));
}

template <class... Args>
[[noreturn]] void Fatal(const Args&... args) {
  FatalLine(Join(args...));
}

}  // namespace util::log
