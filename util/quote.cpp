#include "util/quote.h"

#include <cstdint>
#include <cstdio>

#include "util/utf8.h"

namespace util {
namespace {

// Code points shown as they are. Controls, the C1 range, format and
// separator characters that render invisibly, and non-characters are escaped.
bool Printable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x1680 || r == 0x061C || r == 0x180E || r == 0xFEFF) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000) return false;
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return r < 0xF0000;
}

// The escapes of Quote; `quoting`: also `"` and `\`, which only a quoted text needs.
std::string Escape(std::string_view s, bool quoting) {
  std::string out;
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    const size_t len = utf8::Decode(s, i, &r);
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += quoting ? "\\\"" : "\"";
        break;
      case '\\':
        out += quoting ? "\\\\" : "\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (Printable(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          out += buf;
        } else if (r <= 0xFFFF) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return '"' + Escape(s, true) + '"'; }

std::string EscapeUnprintable(std::string_view s) { return Escape(s, false); }

}  // namespace util
