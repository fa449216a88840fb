#include "util/flags/flags.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

using util::flags::Verdict;

const std::string kUsage = "Usage of ./ksu:\n  -no-reboot\n    \tSet this flag to prevent reboot\n";

struct Case {
  std::vector<std::string> args;
  Verdict verdict;
  bool no_reboot;
  std::string output;
};

TEST(Flags, ArgumentVectors) {
  const Case cases[] = {
      {{"./ksu"}, Verdict::kRun, false, ""},
      {{"./ksu", "-no-reboot"}, Verdict::kRun, true, ""},
      {{"./ksu", "--no-reboot"}, Verdict::kRun, true, ""},
      {{"./ksu", "-no-reboot=false"}, Verdict::kRun, false, ""},
      {{"./ksu", "-no-reboot", "false"}, Verdict::kRun, true, ""},
      {{"./ksu", "--no-reboot=T"}, Verdict::kRun, true, ""},
      {{"./ksu", "-no-reboot=1", "-no-reboot=F"}, Verdict::kRun, false, ""},
      {{"./ksu", "-no-reboot=0", "-no-reboot"}, Verdict::kRun, true, ""},
      {{"./ksu", "now", "-no-reboot"}, Verdict::kRun, false, ""},
      {{"./ksu", "-", "-no-reboot"}, Verdict::kRun, false, ""},
      {{"./ksu", "--", "-no-reboot"}, Verdict::kRun, false, ""},
      {{"./ksu", "--", "-bogus"}, Verdict::kRun, false, ""},
      {{"./ksu", "-no-reboot", "--", "-x"}, Verdict::kRun, true, ""},
      {{"./ksu", "-h"}, Verdict::kHelp, false, kUsage},
      {{"./ksu", "-help"}, Verdict::kHelp, false, kUsage},
      {{"./ksu", "--h"}, Verdict::kHelp, false, kUsage},
      {{"./ksu", "--help"}, Verdict::kHelp, false, kUsage},
      {{"./ksu", "-h=x"}, Verdict::kHelp, false, kUsage},
      {{"./ksu", "-reboot"}, Verdict::kError, false, "flag provided but not defined: -reboot\n" + kUsage},
      {{"./ksu", "--no-reboot-now=1"},
       Verdict::kError,
       false,
       "flag provided but not defined: -no-reboot-now\n" + kUsage},
      {{"./ksu", "-no-reboot=yes"},
       Verdict::kError,
       false,
       "invalid boolean value \"yes\" for -no-reboot: parse error\n" + kUsage},
      {{"./ksu", "-no-reboot="},
       Verdict::kError,
       false,
       "invalid boolean value \"\" for -no-reboot: parse error\n" + kUsage},
      {{"./ksu", "-no-reboot=a\"b\n\x01"},
       Verdict::kError,
       false,
       "invalid boolean value \"a\\\"b\\n\\x01\" for -no-reboot: parse error\n" + kUsage},
      {{"./ksu", "---no-reboot"}, Verdict::kError, false, "bad flag syntax: ---no-reboot\n" + kUsage},
      {{"./ksu", "-=x"}, Verdict::kError, false, "bad flag syntax: -=x\n" + kUsage},
      {{"./ksu", "--=x"}, Verdict::kError, false, "bad flag syntax: --=x\n" + kUsage},
      {{"./ksu", "-no-reboot", "-x"}, Verdict::kError, true, "flag provided but not defined: -x\n" + kUsage},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    const auto p = util::flags::Parse(c.args);
    EXPECT_EQ(p.verdict, c.verdict) << joined;
    if (c.verdict == Verdict::kRun) {
      EXPECT_EQ(p.options.no_reboot, c.no_reboot) << joined;
    }
    EXPECT_EQ(p.output, c.output) << joined;
  }
}

// Runs the built program with `args`, standard error captured; returns the
// exit status.
int RunBinary(const std::string& args, std::string* err) {
  const std::string cmd = "env -i '" + std::string(KSU_BINARY) + "' " + args + " 2>&1 >/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return -1;
  std::array<char, 4096> buf{};
  err->clear();
  while (size_t n = std::fread(buf.data(), 1, buf.size(), f)) err->append(buf.data(), n);
  const int status = ::pclose(f);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FlagsBinary, HelpAndErrorsExitBeforeAnythingElse) {
  const std::string usage =
      "Usage of " + std::string(KSU_BINARY) + ":\n  -no-reboot\n    \tSet this flag to prevent reboot\n";
  std::string err;
  EXPECT_EQ(RunBinary("-h", &err), 0);
  EXPECT_EQ(err, usage);
  EXPECT_EQ(RunBinary("--help now", &err), 0);
  EXPECT_EQ(err, usage);
  EXPECT_EQ(RunBinary("-bogus", &err), 2);
  EXPECT_EQ(err, "flag provided but not defined: -bogus\n" + usage);
  EXPECT_EQ(RunBinary("-no-reboot=yes", &err), 2);
  EXPECT_EQ(err, "invalid boolean value \"yes\" for -no-reboot: parse error\n" + usage);
}

}  // namespace
