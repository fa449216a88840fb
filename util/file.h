// Whole-file reads with the system's error texts ("open PATH: reason",
// "read PATH: reason"), so callers can tell a file that cannot be opened
// from one that cannot be read.
#pragma once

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

}  // namespace util
