/*
 * Checks Decode against a table of valid and invalid sequences and expects CharLength to give 1
 * wherever Decode fails. Also checks that TrimWhiteSpace strips multibyte spaces only at the ends.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using util::utf8::Decode;

TEST(Utf8, DecodesValidAndRefusesInvalidSequences) {
  const struct {
    std::string text;
    size_t length;
    uint32_t code_point;
  } cases[] = {
      {"A", 1, 0x41},
      {"\xc3\xa9", 2, 0xE9},
      {"\xe2\x80\xa8", 3, 0x2028},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xc3", 0, 0},              // truncated
      {"\xc0\xaf", 0, 0},          // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
      {"\x80", 0, 0},              // continuation byte alone
      {"\xe2\x28\xa1", 0, 0},      // bad continuation
  };
  for (const auto& c : cases) {
    uint32_t cp = 0;
    EXPECT_EQ(Decode(c.text, 0, &cp), c.length) << c.text;
    if (c.length != 0) {
      EXPECT_EQ(cp, c.code_point) << c.text;
    }
    // Invalid bytes count as one-byte characters, so a caller can always advance.
    EXPECT_EQ(util::utf8::CharLength(c.text, 0), c.length == 0 ? 1u : c.length) << c.text;
  }
}

TEST(Utf8, TrimsUnicodeSpaceAtBothEndsOnly) {
  EXPECT_EQ(util::utf8::TrimWhiteSpace(" \t\xc2\xa0yes\xe3\x80\x80\n"), "yes");
  // U+200A and U+202F are White_Space, while the inner blanks stay because only the ends are
  // trimmed.
  EXPECT_EQ(util::utf8::TrimWhiteSpace("\xe2\x80\x8ay e s\xe2\x80\xaf"), "y e s");
  // U+200B (zero width space) is not White_Space; a lone lead byte stays.
  EXPECT_EQ(util::utf8::TrimWhiteSpace("\xe2\x80\x8byes"), "\xe2\x80\x8byes");
  EXPECT_EQ(util::utf8::TrimWhiteSpace("yes\xc2"), "yes\xc2");
  // C2 85 encodes U+0085, which is White_Space, so a text made only of spaces trims to empty.
  EXPECT_EQ(util::utf8::TrimWhiteSpace(" \xc2\x85 "), "");
}

}  // namespace
