#include "util/process.h"

#include <dirent.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "util/file.h"

namespace util {

std::optional<long> ParsePid(const std::string& text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  if (begin == end || end - begin > 10) return std::nullopt;
  long pid = 0;
  for (size_t i = begin; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    pid = pid * 10 + (text[i] - '0');
  }
  if (pid <= 0 || pid > INT_MAX) return std::nullopt;
  return pid;
}

std::optional<std::string> ProcessName(long pid, const std::string& proc) {
  // The kernel keeps at most 16 bytes of it; anything larger is not a comm.
  constexpr size_t kCommLimit = 64;
  std::optional<std::string> comm = ReadSmallFile(proc + "/" + std::to_string(pid) + "/comm", kCommLimit);
  if (!comm) return std::nullopt;
  while (!comm->empty() && comm->back() == '\n') comm->pop_back();
  if (comm->empty()) return std::nullopt;
  return comm;
}

std::optional<ProcessEntry> ParseProcessStat(const std::string& text) {
  // "PID (COMM) STATE PPID ..." where COMM may hold blanks and parentheses:
  // the fields after it follow its last ')'.
  const std::string::size_type open = text.find(" (");
  const std::string::size_type close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  const std::optional<long> pid = ParsePid(text.substr(0, open));
  if (!pid) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  ProcessEntry e;
  e.pid = *pid;
  std::string field;
  if (!(rest >> e.state >> e.parent)) return std::nullopt;
  // Fields 5 to 21, then the start time (22).
  for (int i = 5; i <= 21; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  if (!(rest >> e.start)) return std::nullopt;
  return e;
}

std::vector<ProcessEntry> ListProcesses(const std::string& proc) {
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::vector<ProcessEntry> all;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(proc.c_str()));
  if (!dir) return all;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!ParsePid(entry->d_name)) continue;
    constexpr size_t kStatLimit = 4096;
    const std::optional<std::string> stat = ReadSmallFile(proc + "/" + entry->d_name + "/stat", kStatLimit);
    if (!stat) continue;  // gone meanwhile
    if (std::optional<ProcessEntry> e = ParseProcessStat(*stat)) all.push_back(*e);
  }
  return all;
}

std::vector<long> LiveDescendants(const std::vector<ProcessEntry>& all, const std::vector<long>& roots) {
  std::vector<long> found;
  std::vector<long> next = roots;
  // Each round takes the children of the last one's processes; a tree is
  // no deeper than the processes it has.
  for (size_t round = 0; !next.empty() && round <= all.size(); ++round) {
    std::vector<long> children;
    for (const ProcessEntry& e : all) {
      if (std::find(next.begin(), next.end(), e.parent) != next.end() &&
          std::find(found.begin(), found.end(), e.pid) == found.end() &&
          std::find(next.begin(), next.end(), e.pid) == next.end())
        children.push_back(e.pid);
    }
    for (const long pid : next) {
      if (std::find(found.begin(), found.end(), pid) == found.end()) found.push_back(pid);
    }
    next = std::move(children);
  }
  // Only processes that are listed and still run.
  found.erase(std::remove_if(found.begin(), found.end(),
                             [&all](long pid) {
                               const auto e =
                                   std::find_if(all.begin(), all.end(),
                                                [pid](const ProcessEntry& p) { return p.pid == pid; });
                               return e == all.end() || e->state == 'Z' || e->state == 'X';
                             }),
              found.end());
  return found;
}

}  // namespace util
