// What /proc tells of another process: the process id a pid file or lock
// holds, a process's command name, and the process tree.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace util {

// The process id in a pid file's or lock file's text: one positive decimal
// number, with blanks and line ends around it allowed; none for anything else.
std::optional<long> ParsePid(const std::string& text);

// The command name of process `pid` as `proc` (a /proc) shows it in
// PID/comm, without its line end; none when the process is not there or the
// name is empty.
std::optional<std::string> ProcessName(long pid, const std::string& proc);

// One process as PID/stat shows it.
struct ProcessEntry {
  long pid = 0;
  long parent = 0;
  char state = '?';              // R, S, D, Z, ...
  unsigned long long start = 0;  // clock ticks after the boot
};

// One process's entry from the text of its PID/stat; none when malformed.
std::optional<ProcessEntry> ParseProcessStat(const std::string& text);

// Every process that `proc` (a /proc) lists, as far as its stat can be read.
std::vector<ProcessEntry> ListProcesses(const std::string& proc);

// The processes of `all` that descend from one of `roots` (the roots
// included when listed), zombies left out.
std::vector<long> LiveDescendants(const std::vector<ProcessEntry>& all, const std::vector<long>& roots);

}  // namespace util
