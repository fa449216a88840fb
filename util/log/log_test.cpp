#include "util/log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "tests/support/saved_env.h"

namespace {

class LogFormat : public ::testing::Test {
 protected:
  // A zone without daylight saving, so the expected texts are fixed.
  void SetUp() override {
    setenv("TZ", "UTC-5", 1);
    tzset();
  }
  void TearDown() override {
    saved_.reset();  // TZ as it was, then the zone read again
    tzset();
  }
  std::optional<testsupport::SavedEnvironment> saved_{std::in_place};
};

TEST_F(LogFormat, PrefixIsLocalDateAndTimeWithPaddedFields) {
  // 2024-03-04 21:05:06 UTC is 2024-03-05 02:05:06 at UTC+5.
  EXPECT_EQ(util::log::FormatLine("hello", 1709586306), "2024/03/05 02:05:06 hello\n");
}

TEST_F(LogFormat, NewlineIsNotDoubled) {
  EXPECT_EQ(util::log::FormatLine("Response: x\n", 1709586306), "2024/03/05 02:05:06 Response: x\n");
  EXPECT_EQ(util::log::FormatLine("", 1709586306), "2024/03/05 02:05:06 \n");
}

TEST(LogJoin, OperandsAreJoinedWithOneBlank) {
  EXPECT_EQ(util::log::Join("Closing service window failed, wrong response code from API", 201),
            "Closing service window failed, wrong response code from API 201");
  EXPECT_EQ(util::log::Join("Puppet failed with exit code", 3, ", aborting."),
            "Puppet failed with exit code 3 , aborting.");
  EXPECT_EQ(util::log::Join("only"), "only");
}

TEST(LogDeathTest, FatalWritesTheLineAndExitsWithStatusOne) {
  EXPECT_EXIT(util::log::Fatal("NAME env variable not set"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} NAME env variable not set\n$");
}

}  // namespace
