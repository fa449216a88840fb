#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/syserror.h"

namespace util {

Result<Fd> OpenFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error{SysError("open", path, errno)};
  return fd;
}

Result<std::string> ReadAll(const Fd& fd, const std::string& path) {
  std::string text;
  // A regular file's size is known: one allocation instead of a string
  // that doubles (and is copied) as it grows; a CA bundle is 200 KB.
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    text.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{SysError("read", path, errno)};
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  auto fd = OpenFile(path);
  if (!fd) return Error{fd.error()};
  return ReadAll(fd.value(), path);
}

}  // namespace util
