#include "util/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/io.h"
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

std::optional<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(limit)) {
    return std::nullopt;
  }
  Result<std::string> text = ReadAll(fd, path);
  if (!text) return std::nullopt;
  return text.value();
}

namespace {

// What a file of `mode` is, when it is not a regular file.
const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Reads `fd` to its end, or to one byte past `limit` (a file that grows
// while it is read stops there); `path` names it in the error.
Result<std::string> ReadUpTo(const Fd& fd, const std::string& path, size_t limit) {
  std::string text;
  char buf[8192];
  while (text.size() <= limit) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{SysError("read", path, errno)};
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

Error NotRegular(const std::string& path, mode_t mode) {
  const std::string kind = KindOf(mode);
  return Error{path + " is " + kind + (kind == "not a regular file" ? "" : ", not a regular file")};
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, size_t limit, struct stat* st) {
  struct stat seen {};
  // Looked at before the open, so that a device there is never opened.
  if (::stat(path.c_str(), &seen) != 0) return Error{SysError("open", path, errno)};
  if (!S_ISREG(seen.st_mode)) return NotRegular(path, seen.st_mode);
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return Error{SysError("open", path, errno)};
  if (::fstat(fd.get(), &seen) != 0) return Error{SysError("stat", path, errno)};
  if (!S_ISREG(seen.st_mode)) return NotRegular(path, seen.st_mode);
  const std::string too_large = path + " is larger than " + std::to_string(limit) + " bytes";
  if (seen.st_size > static_cast<off_t>(limit)) return Error{too_large};
  Result<std::string> text = ReadUpTo(fd, path, limit);
  if (!text) return text;
  if (text.value().size() > limit) return Error{too_large};
  if (st != nullptr) *st = seen;
  return text;
}

std::string TempPathFor(const std::string& path, long pid) {
  const std::string::size_type slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // Hidden, and with a suffix of its own: a reader that lists the directory
  // for files of the name's suffix does not pick up a half-written one.
  return dir + "." + base + "." + std::to_string(pid) + ".tmp";
}

namespace {

// The directory part of `path`, as ReplaceFile names it.
std::string DirOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// ReplaceFile's steps for `name` in the directory `dir` (AT_FDCWD: `name` is
// a path of its own); `shown` is the path that the errors name.
std::string ReplaceIn(int dir, const std::string& name, const std::string& shown, const std::string& text) {
  const long pid = static_cast<long>(::getpid());
  const std::string temp_name = TempPathFor(name, pid);
  const std::string temp = TempPathFor(shown, pid);
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  Fd fd(::openat(dir, temp_name.c_str(), flags, 0644));
  if (!fd.valid() && errno == EEXIST) {
    // Left by a killed run of the same process id: unlink removes the name
    // itself (a link is not followed), and the new file is made exclusively.
    ::unlinkat(dir, temp_name.c_str(), 0);
    fd = Fd(::openat(dir, temp_name.c_str(), flags, 0644));
  }
  if (!fd.valid()) return SysError("open", temp, errno);
  auto fail = [&](const char* op, int err) {
    fd.Reset();
    ::unlinkat(dir, temp_name.c_str(), 0);
    return SysError(op, temp, err);
  };
  if (::fchmod(fd.get(), 0644) != 0) return fail("chmod", errno);  // whatever the umask
  if (const int err = WriteAll(fd.get(), text); err != 0) return fail("write", err);
  // On the disk before the new name points to it: a file system that does
  // not flush a file renamed over another (XFS; ext4 with noauto_da_alloc)
  // could otherwise show an empty file after a power cut.
  if (::fsync(fd.get()) != 0) return fail("fsync", errno);
  if (::close(fd.Release()) != 0) {
    const int err = errno;
    ::unlinkat(dir, temp_name.c_str(), 0);
    return SysError("close", temp, err);
  }
  if (::renameat(dir, temp_name.c_str(), dir, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, temp_name.c_str(), 0);
    return SysError("rename", temp + " to " + shown, err);
  }
  // The rename itself lasts once the directory is on the disk.
  const std::string dir_shown = DirOf(shown);
  if (dir != AT_FDCWD) return ::fsync(dir) != 0 ? SysError("fsync", dir_shown, errno) : std::string();
  const Fd dir_fd(::open(dir_shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return SysError("open", dir_shown, errno);
  if (::fsync(dir_fd.get()) != 0) return SysError("fsync", dir_shown, errno);
  return {};
}

}  // namespace

std::string ReplaceFile(const std::string& path, const std::string& text) {
  return ReplaceIn(AT_FDCWD, path, path, text);
}

std::string ReplaceFileAt(const Fd& dir, const std::string& dir_path, const std::string& name,
                          const std::string& text) {
  const std::string shown = dir_path.empty() ? name : (dir_path == "/" ? "" : dir_path) + "/" + name;
  return ReplaceIn(dir.get(), name, shown, text);
}

std::optional<std::string> ReadSmallFileAt(const Fd& dir, const std::string& name, size_t limit) {
  // Looked at before the open: a link, a FIFO or a device there is not opened at all.
  struct stat before {};
  if (::fstatat(dir.get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode) ||
      before.st_size > static_cast<off_t>(limit)) {
    return std::nullopt;
  }
  // And again after it: the file put there in between is read only when it is the one looked at.
  Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_dev != before.st_dev ||
      st.st_ino != before.st_ino || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  Result<std::string> text = ReadUpTo(fd, name, limit);
  if (!text || text.value().size() > limit) return std::nullopt;
  return text.value();
}

FileLock LockFile(const std::string& path) {
  FileLock lock;
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // Made exclusively when missing, so that only a file made here gets its mode set.
  lock.fd = Fd(::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600));
  if (!lock.fd.valid() && errno == EEXIST) lock.fd = Fd(::open(path.c_str(), flags));
  if (!lock.fd.valid()) {
    lock.reason = SysError("open", path, errno);
    return lock;
  }
  // Only a regular file of this process's own user is the lock: on another
  // user's file that user could hold the lock, or take it away, at will. An
  // open of a FIFO or a device does not block (O_NONBLOCK), and it is not used.
  struct stat st {};
  if (::fstat(lock.fd.get(), &st) != 0) {
    lock.reason = SysError("stat", path, errno);
    lock.fd.Reset();
    return lock;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    lock.reason = !S_ISREG(st.st_mode)
                      ? path + " is not a regular file"
                      : path + " is owned by another user (uid " + std::to_string(st.st_uid) + ")";
    lock.fd.Reset();
    return lock;
  }
  // flock needs no more than a descriptor for reading: a file that others
  // can open is a lock that others can hold. Whatever the umask, or the mode
  // an earlier version made it with, it is the owner's alone before it is locked.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(lock.fd.get(), 0600) != 0) {
    lock.reason = SysError("chmod", path, errno);
    lock.fd.Reset();
    return lock;
  }
  int rc = 0;
  while ((rc = ::flock(lock.fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc == 0) {
    lock.state = LockState::kTaken;
    return lock;
  }
  const int err = errno;
  lock.fd.Reset();
  if (err == EWOULDBLOCK) {
    lock.state = LockState::kHeld;
  } else {
    lock.reason = SysError("flock", path, err);
  }
  return lock;
}

}  // namespace util
