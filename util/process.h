// What /proc tells of another process: the process id a pid file or lock
// holds, and a process's command name.
#pragma once

#include <optional>
#include <string>

namespace util {

// The process id in a pid file's or lock file's text: one positive decimal
// number, with blanks and line ends around it allowed; none for anything else.
std::optional<long> ParsePid(const std::string& text);

// The command name of process `pid` as `proc` (a /proc) shows it in
// PID/comm, without its line end; none when the process is not there or the
// name is empty.
std::optional<std::string> ProcessName(long pid, const std::string& proc);

}  // namespace util
