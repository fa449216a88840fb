#include "util/safe_dir.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "util/file.h"
#include "util/syserror.h"

namespace util {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names of `path` between its slashes, empty ones and "." left out.
std::deque<std::string> Components(const std::string& path) {
  std::deque<std::string> out;
  for (size_t at = 0; at < path.size();) {
    const size_t end = std::min(path.find('/', at), path.size());
    std::string name = path.substr(at, end - at);
    if (!name.empty() && name != ".") out.push_back(std::move(name));
    at = end + 1;
  }
  return out;
}

std::string Join(const std::string& dir, const std::string& name) {
  return (dir == "/" ? "" : dir) + "/" + name;
}

// `shown` one step up, as ".." leads from the directory it names.
std::string Up(const std::string& shown) {
  if (shown == "/") return shown;
  const size_t slash = shown.rfind('/');
  const std::string last = slash == std::string::npos ? shown : shown.substr(slash + 1);
  if (last == "." || last == "..") return shown + "/..";
  return slash == std::string::npos ? "." : slash == 0 ? "/" : shown.substr(0, slash);
}

// Why a link in the directory `dir` (status `st`) may be another user's; empty when it cannot.
std::string ForeignLink(const std::string& link, const std::string& dir, const struct stat& st) {
  if (st.st_uid != 0) return link + " is a symbolic link, and " + dir + " is not owned by root";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return link + " is a symbolic link, and " + dir + " is writable by group or others";
  return {};
}

// The directory part of the file `path`, and its name.
std::pair<std::string, std::string> Split(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

Result<Fd> OpenSafeDirectory(const std::string& path) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::string shown = absolute ? "/" : ".";
  Fd dir(::open(shown.c_str(), kDirFlags));
  if (!dir.valid()) return Error{SysError("open", shown, errno)};
  std::deque<std::string> todo = Components(path);
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    const std::string next_shown = name == ".." ? Up(shown) : Join(shown, name);
    Fd next(::openat(dir.get(), name.c_str(), kDirFlags));
    if (next.valid()) {
      dir = std::move(next);
      shown = next_shown;
      continue;
    }
    const int err = errno;
    struct stat st {};
    if ((err != ELOOP && err != ENOTDIR) || ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return Error{SysError("open", next_shown, err)};
    if (!S_ISLNK(st.st_mode)) return Error{next_shown + " is not a directory"};
    struct stat holder {};
    if (::fstat(dir.get(), &holder) != 0) return Error{SysError("stat", shown, errno)};
    if (std::string why = ForeignLink(next_shown, shown, holder); !why.empty()) return Error{why};
    if (++links > kMaxLinks) return Error{SysError("open", path, ELOOP)};
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(dir.get(), name.c_str(), target, sizeof target);
    if (n < 0) return Error{SysError("readlink", next_shown, errno)};
    if (static_cast<size_t>(n) >= sizeof target) return Error{SysError("readlink", next_shown, ENAMETOOLONG)};
    const std::string to(target, static_cast<size_t>(n));
    if (to.empty()) return Error{SysError("open", next_shown, ENOENT)};
    std::deque<std::string> rest = Components(to);
    todo.insert(todo.begin(), rest.begin(), rest.end());
    if (to[0] == '/') {
      shown = "/";
      dir = Fd(::open("/", kDirFlags));
      if (!dir.valid()) return Error{SysError("open", shown, errno)};
    }
  }
  return dir;
}

std::string ReplaceFileSafely(const std::string& path, const std::string& text) {
  const auto [dir_path, name] = Split(path);
  if (name.empty()) return SysError("open", path, EISDIR);
  Result<Fd> dir = OpenSafeDirectory(dir_path);
  if (!dir) return dir.error();
  return ReplaceFileAt(dir.value(), dir_path, name, text);
}

std::optional<std::string> ReadSmallFileSafely(const std::string& path, size_t limit) {
  const auto [dir_path, name] = Split(path);
  if (name.empty()) return std::nullopt;
  Result<Fd> dir = OpenSafeDirectory(dir_path);
  if (!dir) return std::nullopt;
  return ReadSmallFileAt(dir.value(), name, limit);
}

}  // namespace util
