#include "util/version.h"

#include <climits>
#include <cstddef>

namespace util {
namespace {

// Character classes of the C locale, whatever the process locale is.
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAlnum(unsigned char c) { return IsDigit(c) || IsAlpha(c); }

// Length of `s` without its longest trailing run of file suffixes, each a dot,
// a letter or '~', then letters, digits and '~'. The run is found by a scan
// from the front that skips over suffix-shaped groups, so a leading ".c" can
// be a suffix and leave an empty prefix.
size_t PrefixLength(std::string_view s) {
  const size_t n = s.size();
  size_t prefix = 0;
  size_t i = 0;
  for (;;) {
    while (i + 1 < n && s[i] == '.' && (IsAlpha(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '~')) {
      for (i += 2; i < n && (IsAlnum(static_cast<unsigned char>(s[i])) || s[i] == '~'); ++i) {
      }
    }
    if (i >= n) return prefix;
    prefix = ++i;
  }
}

// Weight of the character at `pos` in a non-digit run: '~' before the end of
// the text, the end before letters, letters before all other characters.
int Weight(std::string_view s, size_t pos) {
  if (pos == s.size()) return -1;
  const unsigned char c = static_cast<unsigned char>(s[pos]);
  if (IsDigit(c)) return 0;
  if (IsAlpha(c)) return c;
  if (c == '~') return -2;
  return c + UCHAR_MAX + 1;
}

// Alternating non-digit and digit runs, the way Debian compares versions.
int CompareRuns(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    while ((i < a.size() && !IsDigit(static_cast<unsigned char>(a[i]))) ||
           (j < b.size() && !IsDigit(static_cast<unsigned char>(b[j])))) {
      const int wa = Weight(a, i);
      const int wb = Weight(b, j);
      if (wa != wb) return wa - wb;
      ++i;
      ++j;
    }
    while (i < a.size() && a[i] == '0') ++i;
    while (j < b.size() && b[j] == '0') ++j;
    int first_diff = 0;
    while (i < a.size() && j < b.size() && IsDigit(static_cast<unsigned char>(a[i])) &&
           IsDigit(static_cast<unsigned char>(b[j]))) {
      if (first_diff == 0) first_diff = a[i] - b[j];
      ++i;
      ++j;
    }
    if (i < a.size() && IsDigit(static_cast<unsigned char>(a[i]))) return 1;
    if (j < b.size() && IsDigit(static_cast<unsigned char>(b[j]))) return -1;
    if (first_diff != 0) return first_diff;
  }
  return 0;
}

}  // namespace

int VersionCompare(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? 0 : -1;
  if (b.empty()) return 1;

  // "." first, then "..", then other names with a leading dot, then the rest.
  if (a[0] == '.') {
    if (b[0] != '.') return -1;
    if (a.size() == 1) return b.size() == 1 ? 0 : -1;
    if (b.size() == 1) return 1;
    if (a == "..") return b == ".." ? 0 : -1;
    if (b == "..") return 1;
  } else if (b[0] == '.') {
    return 1;
  }

  const size_t a_prefix = PrefixLength(a);
  const size_t b_prefix = PrefixLength(b);
  const int result = CompareRuns(a.substr(0, a_prefix), b.substr(0, b_prefix));
  if (result != 0 || (a_prefix == a.size() && b_prefix == b.size())) return result;
  return CompareRuns(a, b);
}

bool VersionLess(std::string_view a, std::string_view b) {
  const int c = VersionCompare(a, b);
  if (c != 0) return c < 0;
  return a < b;
}

}  // namespace util
