#include "util/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

TEST(ParsePid, OneDecimalNumberWithBlanksAround) {
  const struct {
    const char* text;
    std::optional<long> pid;
  } cases[] = {
      {"4242", 4242},      // dnf's: the number alone
      {"4242\n", 4242},    // yum 3's: with a line end
      {" \t17 \r\n", 17},  // blanks around
      {"1", 1},            // the smallest
      {"2147483647", 2147483647},
      {"", std::nullopt},  // an empty file: nobody holds it
      {"\n", std::nullopt},
      {"0", std::nullopt},  // no process has id 0
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"12a", std::nullopt},
      {"12 13", std::nullopt},
      {"0x10", std::nullopt},
      {"2147483648", std::nullopt},  // beyond any process id
      {"99999999999", std::nullopt},
      {"dnf", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::ParsePid(c.text), c.pid) << '"' << c.text << '"';
  }
}

TEST(ProcessName, TheCommWithoutItsLineEnd) {
  testsupport::TempDir proc("proc");
  for (const char* pid : {"42", "43"}) ASSERT_EQ(::mkdir((proc / pid).c_str(), 0755), 0);
  proc.Write("42/comm", "puppet\n");
  proc.Write("43/comm", "\n");
  EXPECT_EQ(util::ProcessName(42, proc.path()), std::optional<std::string>("puppet"));
  EXPECT_EQ(util::ProcessName(43, proc.path()), std::nullopt) << "an empty name";
  EXPECT_EQ(util::ProcessName(44, proc.path()), std::nullopt) << "no such process";
}

}  // namespace
