// Quote: a text in double quotes with backslash escapes, as the program's
// error lines show outside input. Printable UTF-8 stays as it is;
// control characters, invalid bytes and unprintable code points are escaped
// (\n, \t, \x00, \u0085, ...), so a quoted text never spans lines.
#pragma once

#include <string>
#include <string_view>

namespace util {

std::string Quote(std::string_view s);

// `s` with Quote's escapes for what is not printable (a newline as \n, ESC
// as \x1b, an invalid byte as \xNN), without the quotes: printable text,
// `"` and `\` included, stays byte for byte. For outside text logged as it
// came, so that it cannot write lines of its own or reach a terminal's controls.
std::string EscapeUnprintable(std::string_view s);

}  // namespace util
