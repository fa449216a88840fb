#include "util/quote.h"

#include <gtest/gtest.h>

namespace {

TEST(Quote, EscapesWhatWouldBreakALine) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"yes", "\"yes\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl\r", "\"tab\\there\\nnl\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},       // printable UTF-8 kept
      {"\xc2\x85", "\"\\u0085\""},              // NEL escaped
      {"\xc2\xa0", "\"\\u00a0\""},              // no-break space escaped
      {"\xe2\x80\xa8", "\"\\u2028\""},          // line separator escaped
      {"\xff\xfe", "\"\\xff\\xfe\""},           // invalid bytes
      {"\xc3", "\"\\xc3\""},                    // truncated sequence
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate is invalid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(util::Quote(c.in), c.want) << c.want;
}

// An outside text as it came, but for what could write a line of its own
// or reach a terminal's controls.
TEST(EscapeUnprintable, OnlyWhatIsNotPrintable) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"<html>Not Found</html>", "<html>Not Found</html>"},
      {"a \"b\" \\n c\\", "a \"b\" \\n c\\"},  // quotes and backslashes as they are
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"denied\n2026/12/18 03:47:45 Service window is active, going ahead",
       "denied\\n2026/12/18 03:47:45 Service window is active, going ahead"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\a"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {"\xc2\x9b"
       "31m",
       "\\u009b31m"},  // the C1 control sequence introducer
      {"\x9b"
       "31m",
       "\\x9b31m"},  // the same as a bare byte
      {std::string("nul\0", 4), "nul\\x00"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::EscapeUnprintable(c.in), c.want) << c.want;
}

}  // namespace
