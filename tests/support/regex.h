// EscapeRegex: text as a POSIX extended regular expression (the form death
// tests match against) that matches exactly that text.
#pragma once

#include <string>

namespace testsupport {

inline std::string EscapeRegex(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace testsupport
