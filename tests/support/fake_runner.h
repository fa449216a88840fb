// FakeRunner: an in-process stand-in for the system's command runner. While
// it lives every command of the code under test comes to it: it records the
// command line (and, when asked, environment variables at the call) and
// answers with the outcome and stream text that the test's script gives,
// success with no output when there is none.
//
// The record goes to a file, so the calls made in a child of RunToExit or a
// death test can be read back by the parent.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"
#include "util/exec/runner.h"
#include "util/io.h"

namespace testsupport {

// What a command does: its outcome and the text of its stream.
struct Reply {
  util::exec::Outcome outcome;
  std::string stream;
};

// Outcomes as the system runner reports them.
inline Reply Succeeds(std::string stream = "") { return Reply{{}, std::move(stream)}; }

inline Reply Exits(int code, std::string stream = "") {
  return Reply{{util::exec::Failure::kExit, "exit status " + std::to_string(code), code}, std::move(stream)};
}

// `name` is the signal's text, as "killed" or "terminated".
inline Reply Signalled(const std::string& name, std::string stream = "") {
  return Reply{{util::exec::Failure::kSignal, "signal: " + name, 0}, std::move(stream)};
}

// The program is not on PATH: its start error is also the stream's one line.
inline Reply NotFound(const std::string& program) {
  const std::string error = "exec: \"" + program + "\": executable file not found in $PATH";
  return Reply{{util::exec::Failure::kStart, error, 0}, error + "\n"};
}

class FakeRunner : public util::exec::Runner {
 public:
  using Script = std::function<Reply(const std::string& line)>;

  // Each recorded call is the line, then " NAME=value" (or " NAME unset")
  // for each of `environment`, then the command's own environment entries.
  explicit FakeRunner(std::vector<std::string> environment = {}) : environment_(std::move(environment)) {}
  FakeRunner(const FakeRunner&) = delete;
  FakeRunner& operator=(const FakeRunner&) = delete;

  void Answer(Script script) { script_ = std::move(script); }

  // The commands for which `real` is true run for real, through the system
  // runner (still recorded); an empty filter: none.
  using Filter = std::function<bool(const std::string& line)>;
  void RunForReal(Filter real) { real_ = std::move(real); }

  // The calls in the order they were made, the ones of forked children too.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }

  void ClearCalls() { ::unlink(log_.c_str()); }

  util::exec::Outcome Run(const util::exec::Command& command) override {
    const std::string line(command.line);
    std::string record = line;
    for (const std::string& name : environment_) {
      // The command's own entries first, then the process environment.
      const char* value = std::getenv(name.c_str());
      for (const std::string& entry : command.environment) {
        if (entry.compare(0, name.size() + 1, name + "=") == 0) value = entry.c_str() + name.size() + 1;
      }
      record += value ? " " + name + "=" + value : " " + name + " unset";
    }
    // Entries of the command's own environment follow as they are.
    for (const std::string& entry : command.environment) record += " " + entry;
    std::ofstream(log_, std::ios::app) << record << "\n";
    if (real_ && real_(line)) return util::exec::SystemRunner().Run(command);
    const Reply reply = script_ ? script_(line) : Succeeds();
    switch (command.use) {
      case util::exec::Use::kDrain:
      case util::exec::Use::kStart:
        break;
      case util::exec::Use::kCopy:
        (void)util::WriteAll(command.out, reply.stream);
        break;
      case util::exec::Use::kCollect:
        *command.text = reply.stream;
        break;
      case util::exec::Use::kScan: {
        std::string_view rest = reply.stream;
        while (!rest.empty()) {
          const size_t end = rest.find('\n');
          command.lines(rest.substr(0, std::min(end, util::exec::kScanLineLimit)));
          if (end == std::string_view::npos) break;
          rest.remove_prefix(end + 1);
        }
        break;
      }
    }
    return reply.outcome;
  }

 private:
  TempDir dir_{"fakerunner"};
  std::string log_ = dir_ / "calls.log";
  std::vector<std::string> environment_;
  Script script_;
  Filter real_;
  util::exec::RunnerScope scope_{*this};
};

}  // namespace testsupport
