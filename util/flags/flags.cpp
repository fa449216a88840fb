#include "util/flags/flags.h"

#include <unistd.h>

#include <cstdlib>

#include "util/io.h"
#include "util/quote.h"

namespace util::flags {
namespace {

constexpr const char* kName = "no-reboot";
constexpr const char* kHelp = "Set this flag to prevent reboot";

bool ParseBool(const std::string& text, bool* value) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (text == t) return *value = true, true;
  }
  for (const char* f : kFalse) {
    if (text == f) return *value = false, true;
  }
  return false;
}

}  // namespace

std::string Usage(const std::string& program) {
  return "Usage of " + program + ":\n  -" + kName + "\n    \t" + kHelp + "\n";
}

Parsed Parse(const std::vector<std::string>& args) {
  Parsed p;
  const std::string program = args.empty() ? std::string() : args[0];
  auto fail = [&](const std::string& line) {
    p.verdict = Verdict::kError;
    p.output = line + "\n" + Usage(program);
    return p;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    bool has_value = false;
    std::string value;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name != kName) {
      if (name == "h" || name == "help") {
        p.verdict = Verdict::kHelp;
        p.output = Usage(program);
        return p;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!has_value) {
      p.options.no_reboot = true;
    } else if (!ParseBool(value, &p.options.no_reboot)) {
      return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
    }
  }
  return p;
}

Options ParseOrExit(int argc, char** argv) {
  const Parsed p = Parse(std::vector<std::string>(argv, argv + argc));
  if (p.verdict == Verdict::kRun) return p.options;
  util::WriteAll(STDERR_FILENO, p.output);
  std::exit(p.verdict == Verdict::kHelp ? 0 : 2);
}

}  // namespace util::flags
