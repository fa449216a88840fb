// Splitting a text into its lines.
#pragma once

#include <string_view>
#include <vector>

namespace util {

// The lines of `text`, without their line ends; a final line break does not
// start another line.
std::vector<std::string_view> SplitLines(std::string_view text);

}  // namespace util
