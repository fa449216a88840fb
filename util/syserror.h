// Texts for failed system calls in the form "OP PATH: reason", with the
// reason in lower case ("open /etc/os-release: no such file or directory").
#pragma once

#include <string>

namespace util {

// The system's reason for errno value `err`, first letter in lower case.
std::string Reason(int err);

// "op path: reason" for errno value `err`.
std::string SysError(const std::string& op, const std::string& path, int err);

}  // namespace util
