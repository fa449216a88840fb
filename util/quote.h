// Quote: a text in double quotes with backslash escapes, as the program's
// error lines show outside input. Printable UTF-8 stays as it is;
// control characters, invalid bytes and unprintable code points are escaped
// (\n, \t, \x00, \u0085, ...), so a quoted text never spans lines.
#pragma once

#include <string>
#include <string_view>

namespace util {

std::string Quote(std::string_view s);

}  // namespace util
