// Whole-file reads and replaces with the system's error texts ("open PATH: reason",
// "read PATH: reason"), so callers can tell a file that cannot be opened
// from one that cannot be read.
#pragma once

#include <sys/stat.h>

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

// The text of the regular file at `path` (a link to one is followed), of at
// most `limit` bytes; `*st`, when given, its status. Nothing else there is
// opened: the error says what it is ("PATH is a FIFO, not a regular file",
// "... a device ...", "... a directory ...", "... a socket ..."), and a file
// over the limit is "PATH is larger than N bytes". The open does not block,
// so a FIFO put there between the look and the open does not hold the caller.
Result<std::string> ReadRegularFile(const std::string& path, size_t limit, struct stat* st = nullptr);

// The temporary file that ReplaceFile(path, ...) writes first: in the same
// directory, ".<name>.<pid>.tmp" (hidden, and without the name's own suffix).
std::string TempPathFor(const std::string& path, long pid);

// Replaces `path` with `text` as a whole: a new temporary file beside it
// (O_EXCL and O_NOFOLLOW, mode 0644 whatever the umask), flushed to the disk,
// then a rename and a flush of the directory, so a reader, and a host after
// a power cut, sees the old file or the new one, never an empty one. Returns
// an empty text, or the reason ("open PATH: reason", "write ...", "fsync ...",
// "rename A to B: ...").
std::string ReplaceFile(const std::string& path, const std::string& text);

// ReplaceFile for the file `name` (no slash) in the open directory `dir`,
// which `dir_path` names in the errors (empty: the working directory, named not at all): the temporary file
// is made, and renamed, relative to `dir`, whatever becomes of the path meanwhile.
std::string ReplaceFileAt(const Fd& dir, const std::string& dir_path, const std::string& name,
                          const std::string& text);

// ReadSmallFile for the file `name` (no slash) in the open directory `dir`:
// only a regular file is opened; a link there is not followed, and a FIFO or
// a device there is not opened.
std::optional<std::string> ReadSmallFileAt(const Fd& dir, const std::string& name, size_t limit);

// How LockFile went.
enum class LockState {
  kTaken,   // this process holds the lock now
  kHeld,    // another open of the file holds it
  kFailed,  // the file could not be opened or locked for another reason
};

struct FileLock {
  LockState state = LockState::kFailed;
  Fd fd;               // kTaken: the descriptor that holds the lock
  std::string reason;  // kFailed: "open PATH: reason", "flock PATH: reason", the refusals of LockFile
};

// Takes an exclusive flock on `path` without waiting, making the file (mode
// 0600 whatever the umask) when it is missing; a link there is not followed
// and the descriptor is closed on exec. An existing file is used only when it
// is a regular file owned by this process's user (root, for the run lock);
// its mode is set to 0600 before it is locked. Anything else is kFailed,
// with the reason "PATH is not a regular file" or "PATH is owned by another
// user (uid N)". The lock lasts as long as the descriptor (and the
// descriptors duplicated from it) stays open.
FileLock LockFile(const std::string& path);

}  // namespace util
