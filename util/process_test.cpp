#include "util/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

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

TEST(ParseProcessStat, TheFieldsAfterTheLastParenthesis) {
  const std::string tail = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 ";
  const std::optional<util::ProcessEntry> plain =
      util::ParseProcessStat("42 (sh) S 7" + tail + "123456 0 0\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->pid, 42);
  EXPECT_EQ(plain->parent, 7);
  EXPECT_EQ(plain->state, 'S');
  EXPECT_EQ(plain->start, 123456u);
  // A command name may hold blanks and parentheses of its own.
  const std::optional<util::ProcessEntry> odd =
      util::ParseProcessStat("43 (a) Z 1 (b) R 9" + tail + "77 0\n");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->state, 'R');
  EXPECT_EQ(odd->parent, 9);
  EXPECT_EQ(odd->start, 77u);
  for (const std::string& bad :
       std::vector<std::string>{"", "42 sh S 7", "x (sh) S 7" + tail + "1", "42 (sh) S 7 0 0"})
    EXPECT_FALSE(util::ParseProcessStat(bad)) << bad;
}

TEST(LiveDescendants, TheWholeTreeBelowTheRootsWithoutZombies) {
  //  10 -> 11 -> 12 -> 13       20 (a root) -> 21 (zombie) ; 30 -> 31 (not below a root)
  //        11 -> 14 (zombie) -> 15
  const std::vector<util::ProcessEntry> all = {
      {10, 1, 'S', 0},  {11, 10, 'S', 0}, {12, 11, 'R', 0}, {13, 12, 'D', 0}, {14, 11, 'Z', 0},
      {15, 14, 'S', 0}, {20, 1, 'S', 0},  {21, 20, 'Z', 0}, {30, 1, 'S', 0},  {31, 30, 'S', 0},
  };
  auto sorted = [](std::vector<long> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(util::LiveDescendants(all, {10, 20})), (std::vector<long>{10, 11, 12, 13, 15, 20}));
  EXPECT_EQ(sorted(util::LiveDescendants(all, {12})), (std::vector<long>{12, 13}));
  EXPECT_EQ(util::LiveDescendants(all, {99}), std::vector<long>{}) << "a root that is not listed";
  // A loop in the parents (a pid reused meanwhile) ends all the same.
  EXPECT_EQ(sorted(util::LiveDescendants({{5, 6, 'S', 0}, {6, 5, 'S', 0}}, {5})), (std::vector<long>{5, 6}));
}

}  // namespace
