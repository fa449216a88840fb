// Root's files in directories that other users may own: the directory is
// opened one component at a time from directory descriptors, and a
// symbolic link on the way is followed only where no other user could have
// put it, so that another user cannot steer root's writes and reads into a
// directory of their choice (a link to /etc/cron.d in place of the
// directory). The file itself is then made, renamed and read relative to
// the open directory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "util/fd.h"
#include "util/result.h"

namespace util {

// Links followed on the way to a directory, at most, as the kernel allows.
constexpr int kMaxLinks = 40;

// Opens the directory `path` (relative: from the working directory). Each
// component is opened below the one before it without following a link; a
// component that is a link is followed only when the directory holding it
// is owned by root and writable by no one else (root's own links, such as
// /var/lib on another disk, keep working). The error names the component
// and why: "DIR/NAME is a symbolic link, and DIR is not owned by root",
// "... and DIR is writable by group or others", "PATH is not a directory",
// or "open PATH: reason".
Result<Fd> OpenSafeDirectory(const std::string& path);

// ReplaceFileAt in the directory of `path`, opened by OpenSafeDirectory;
// empty, or the reason.
std::string ReplaceFileSafely(const std::string& path, const std::string& text);

// ReadSmallFileAt in the directory of `path`, opened by OpenSafeDirectory:
// none when that fails, or when the file is not a regular file (a link
// there is not followed, a FIFO or device not opened) within `limit` bytes.
std::optional<std::string> ReadSmallFileSafely(const std::string& path, size_t limit);

}  // namespace util
