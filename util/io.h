// Writing a whole buffer to a descriptor.
#pragma once

#include <string_view>

namespace util {

// Writes all of `data` to `fd`, retrying after a signal and waiting for room
// when `fd` is non-blocking. Returns 0, or the errno value of the write that
// failed.
int WriteAll(int fd, std::string_view data);

}  // namespace util
