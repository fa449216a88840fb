/*
 * Decodes UTF-8 one character at a time, and the other helpers build on Decode. CharLength falls
 * back to one byte on invalid input, CharStartBefore steps back over continuation bytes, and
 * TrimWhiteSpace combines them to strip White_Space characters from both ends.
 */
#include "util/utf8.h"

namespace util::utf8 {

size_t Decode(std::string_view s, size_t i, uint32_t* code_point) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t r;
  uint32_t min;
  if (b0 < 0x80) {
    *code_point = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // The whole sequence must fit in s, so a lead byte near the end returns 0 instead of reading
  // past the text.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  // The min check rejects overlong forms: for example C0 AF builds 0x2F, which is below 0x80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *code_point = r;
  return len;
}

size_t CharLength(std::string_view s, size_t i) {
  uint32_t ignored = 0;
  const size_t len = Decode(s, i, &ignored);
  return len == 0 ? 1 : len;
}

size_t CharStartBefore(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

bool IsSpace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view TrimWhiteSpace(std::string_view s) {
  size_t begin = 0;
  uint32_t c = 0;
  while (begin < s.size()) {
    const size_t n = Decode(s, begin, &c);
    if (n == 0 || !IsSpace(c)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t i = CharStartBefore(s, end);
    // A candidate start whose decoded length does not reach exactly `end` stops the trim. For
    // "yes\xc2" the start is 3 and Decode gives 0, not 1, so the stray byte stays.
    if (i < begin || Decode(s, i, &c) != end - i || !IsSpace(c)) break;
    end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace util::utf8
