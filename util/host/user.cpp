/*
 * Finds the name of the user running the process, and requires it to be root. CurrentUserName
 * scans a passwd-format file for the first well-formed entry whose third field equals getuid()
 * written in decimal. Without one, it uses $USER, but only when $USER and $HOME are both
 * non-empty. CheckUser turns a lookup error, or any name other than exactly "root", into a fatal
 * log line.
 */
#include "util/host/user.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "util/environ.h"
#include "util/log/log.h"

namespace util::host {
namespace {

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  // Empty fields are kept, so n colons always give n + 1 fields. For example, "a::b" gives "a", ""
  // and "b".
  for (size_t colon; (colon = line.find(':', start)) != std::string::npos; start = colon + 1) {
    fields.push_back(line.substr(start, colon - start));
  }
  fields.push_back(line.substr(start));
  return fields;
}

// A decimal integer with an optional sign that fits in 64 bits.
bool IsNumber(const std::string& text) {
  // The sign is only skipped over here. A lone "+" or "-" then leaves no digits and is rejected.
  const size_t digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (text.size() == digits) return false;
  for (size_t i = digits; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  // errno is cleared first because strtoll sets ERANGE on overflow but never resets errno on
  // success.
  errno = 0;
  std::strtoll(text.c_str(), nullptr, 10);
  return errno != ERANGE;
}

}  // namespace

Result<std::string> CurrentUserName(const std::string& passwd_path) {
  const std::string uid = std::to_string(::getuid());
  std::ifstream passwd(passwd_path);
  for (std::string line; std::getline(passwd, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = SplitFields(line);
    if (f.size() < 7 || f[0].empty() || f[0][0] == '+' || f[0][0] == '-') continue;
    if (!IsNumber(f[2]) || !IsNumber(f[3])) continue;
    // A text comparison, so an entry written as "01000" does not match user id 1000.
    if (f[2] == uid) return f[0];
  }
  const std::string user = EnvOrEmpty("USER");
  const bool no_user = user.empty();
  const bool no_home = EnvOrEmpty("HOME").empty();
  if (!no_user && !no_home) return user;
  // Names whichever of the two variables is empty, or both.
  const char* missing = no_user && no_home ? "$USER and $HOME are" : no_user ? "$USER is" : "$HOME is";
  return Error{"current user lookup failed for user id " + uid + ": " + missing + " empty"};
}

void CheckUser(const std::string& passwd_path) {
  const Result<std::string> user = CurrentUserName(passwd_path);
  if (!user) log::Fatal(user.error());
  // Exact and case-sensitive: "Root" is refused.
  if (user.value() != "root") {
    log::Fatal("exiting, script needs to be run as root, current user is " + user.value());
  }
}

void CheckUser() { CheckUser("/etc/passwd"); }

}  // namespace util::host
