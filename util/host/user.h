// The current-user check: the run must be made as the user named root.
#pragma once

#include <string>

#include "util/result.h"

namespace util::host {

// The name of the user with the process's real user id: the first entry of
// the passwd file at `passwd_path` whose third field is that id in decimal.
// Blank lines, lines starting with '#', entries with fewer than seven fields,
// an empty name or one starting with '+' or '-', and entries whose user or
// group id is not a number are skipped. Without a matching entry (or a
// readable file) the name is $USER when $USER and $HOME are both non-empty;
// otherwise the error names the empty ones, e.g. "current user lookup failed
// for user id 1000: $USER and $HOME are empty" ("$USER is empty", "$HOME is
// empty").
Result<std::string> CurrentUserName(const std::string& passwd_path);

// Returns when the current user (from /etc/passwd) is named root; otherwise
// a fatal log line.
void CheckUser();

// CheckUser with the passwd file at `passwd_path`.
void CheckUser(const std::string& passwd_path);

}  // namespace util::host
