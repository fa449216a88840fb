// FakeBin: a temporary directory of shell-script stand-ins for host tools,
// put first on PATH while the object lives. Each script may append its
// arguments to the shared call log, which tests read back in order.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testsupport {

class FakeBin {
 public:
  FakeBin() {
    const char* path = std::getenv("PATH");
    had_path_ = path != nullptr;
    old_path_ = path ? path : "";
    // Only the fakes are found; a tool that is not added is "not found".
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  FakeBin(const FakeBin&) = delete;
  FakeBin& operator=(const FakeBin&) = delete;
  ~FakeBin() {
    if (had_path_) {
      ::setenv("PATH", old_path_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

  const std::string& dir() const { return dir_.path(); }
  std::string log() const { return dir_ / "calls.log"; }

  // Installs `name` running the shell `body`; $LOG names the call log and
  // the host's own tools are on the script's PATH.
  void Add(const std::string& name, const std::string& body) {
    const std::string file =
        dir_.Write(name, "#!/bin/sh\nPATH=/bin:/usr/bin\nLOG='" + log() + "'\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
  }

  // Installs `name` that records "name arg1 arg2 ..." and exits with `code`.
  void AddRecorder(const std::string& name, int code = 0, const std::string& output = "") {
    Add(name, "echo \"" + name + " $*\" >> \"$LOG\"\n" +
                  (output.empty() ? "" : "printf '%s' '" + output + "'\n") + "exit " + std::to_string(code));
  }

  // The recorded calls, one line each.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }

 private:
  TempDir dir_{"fakebin"};
  std::string old_path_;
  bool had_path_ = false;
};

}  // namespace testsupport
