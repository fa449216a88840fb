/*
 * Writes a whole buffer to a descriptor, advancing past each partial write until nothing is left
 * or a real error occurs.
 */
#include "util/io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace util {

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Waits with no timeout until the descriptor is writable; the poll result is not checked,
      // and the loop simply tries the write again.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace util
