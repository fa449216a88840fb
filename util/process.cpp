#include "util/process.h"

#include <climits>
#include <cstddef>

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

}  // namespace util
