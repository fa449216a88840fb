// Whole-file reads and replaces with the system's error texts ("open PATH: reason",
// "read PATH: reason"), so callers can tell a file that cannot be opened
// from one that cannot be read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "util/fd.h"
#include "util/result.h"

namespace util {

// Opens `path` for reading, close-on-exec.
Result<Fd> OpenFile(const std::string& path);

// Reads `fd` to its end; `path` names it in the error.
Result<std::string> ReadAll(const Fd& fd, const std::string& path);

// OpenFile, then ReadAll.
Result<std::string> ReadFile(const std::string& path);

// The text of `path` when it is a regular file of at most `limit` bytes,
// else none: a FIFO or device there does not block or flood the caller.
std::optional<std::string> ReadSmallFile(const std::string& path, size_t limit);

// The temporary file that ReplaceFile(path, ...) writes first: in the same
// directory, ".<name>.<pid>.tmp" (hidden, and without the name's own suffix).
std::string TempPathFor(const std::string& path, long pid);

// Replaces `path` with `text` as a whole: a new temporary file beside it
// (O_EXCL and O_NOFOLLOW, mode 0644 whatever the umask), then a rename, so a
// reader sees the old file or the new one. Returns an empty text, or the
// reason ("open PATH: reason", "write ...", "rename A to B: ...").
std::string ReplaceFile(const std::string& path, const std::string& text);

// As ReplaceFile, and durable before it returns: the new file's data is
// synced before the rename and the directory after it, so that after a
// crash or a forced reboot the name holds the old text or the new one,
// never an empty file. Reasons also "fsync PATH: reason".
std::string ReplaceFileDurably(const std::string& path, const std::string& text);

}  // namespace util
