// The current-user check: the run must be made as the user named root.
#pragma once

#include <string>

#include "util/result.h"

namespace util {

// The name of the user with the process's real user id: the first matching
// entry of the passwd file at `passwd_path`, else $USER when $USER and
// $HOME are both non-empty; otherwise an error naming the empty variables.
Result<std::string> CurrentUserName(const std::string& passwd_path);

// Returns when the current user (from /etc/passwd) is named root; otherwise
// a fatal log line.
void CheckUser();

}  // namespace util
