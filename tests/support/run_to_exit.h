// RunToExit: runs a function that may end the process in a forked child,
// with standard output and error captured to files, and reports how the
// child ended. A function that returns ends the child with kReturned.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

constexpr int kReturned = 199;

struct Ended {
  int status = -1;  // exit status, or -1 when a signal ended the child
  std::string out;
  std::string err;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline Ended RunToExit(const std::function<void()>& fn) {
  char out_name[] = "/tmp/ksu-out-XXXXXX";
  char err_name[] = "/tmp/ksu-err-XXXXXX";
  const int out_fd = ::mkstemp(out_name);
  const int err_fd = ::mkstemp(err_name);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    fn();
    std::fflush(nullptr);
    ::_exit(kReturned);
  }
  ::close(out_fd);
  ::close(err_fd);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
  }
  Ended e;
  e.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  e.out = ReadFile(out_name);
  e.err = ReadFile(err_name);
  ::unlink(out_name);
  ::unlink(err_name);
  return e;
}

// The process log's messages without their date and time prefix; a line
// without a well-formed prefix is kept as "UNPREFIXED: <line>".
inline std::vector<std::string> Messages(const std::string& log) {
  static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    out.push_back(std::regex_match(line, m, prefix) ? m[1].str() : "UNPREFIXED: " + line);
  }
  return out;
}

}  // namespace testsupport
