#include "util/syserror.h"

#include <cctype>
#include <cstring>

namespace util {

std::string Reason(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string SysError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + Reason(err);
}

}  // namespace util
