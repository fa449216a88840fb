// UTF-8 characters of a text: decoding one, finding where one begins, and
// the Unicode White_Space set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace util::utf8 {

// Decodes the character at s[i]: returns its length in bytes and sets
// `*code_point`, or returns 0 when the bytes there are not valid UTF-8
// (truncated, overlong, a surrogate or beyond U+10FFFF).
size_t Decode(std::string_view s, size_t i, uint32_t* code_point);

// The length of the character at s[i]: a whole valid sequence, else 1 byte.
size_t CharLength(std::string_view s, size_t i);

// Where the character that ends right before `end` (> 0) may begin: the
// first of at most four bytes back that is not a continuation byte.
size_t CharStartBefore(std::string_view s, size_t end);

// Whether `code_point` is Unicode White_Space (tab to carriage return,
// blank, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
bool IsSpace(uint32_t code_point);

// `s` without the White_Space characters at its start and end.
std::string_view TrimWhiteSpace(std::string_view s);

}  // namespace util::utf8
