// The command-line parser: one boolean option, -no-reboot. Accepts -name and
// --name, -name=VALUE with the usual boolean spellings, stops at the first
// non-option argument, at "-" alone and after "--", and treats -h/-help as
// a request for the usage text. Error lines and the usage text are written
// without the process log's date prefix.
#pragma once

#include <string>
#include <vector>

namespace util::flags {

struct Options {
  bool no_reboot = false;
};

enum class Verdict { kRun, kHelp, kError };

struct Parsed {
  Verdict verdict = Verdict::kRun;
  Options options;
  std::string output;  // what goes to standard error: error line and usage text
};

// Parses `args` (argument zero first) without side effects.
Parsed Parse(const std::vector<std::string>& args);

// The three-line usage text for the program invoked as `program`.
std::string Usage(const std::string& program);

// Parses the real command line: returns the options to run with, or writes
// the usage (and error line) to standard error and exits with 0 for help
// and 2 for a bad command line.
Options ParseOrExit(int argc, char** argv);

}  // namespace util::flags
