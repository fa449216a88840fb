/*
 * Splits text at each '\n' into views that point into the caller's text.
 */
#include "util/lines.h"

namespace util {

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    // When no newline is left, the rest is the last line. "a\nb\n" gives "a" and "b", "\n\n" gives
    // two empty lines, and "" gives none.
    if (end == text.npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace util
