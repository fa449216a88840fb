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

}  // namespace
