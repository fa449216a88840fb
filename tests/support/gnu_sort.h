// GnuSortOfTheOrderFollowed: whether the `sort` on PATH is a GNU sort whose
// -V order is the one util::VersionCompare follows, for the differential
// tests that take that sort as their oracle.
//
// The order followed is that of GNU coreutils 9.1 (Debian 12). coreutils
// 8.32 (Debian 11, Ubuntu 22.04) orders some unusual names differently, for
// example "~~6." before "~~0006-rc255", and "vmlinuz-.efi.signed.efi.signed."
// before "vmlinuz-109amd64.efi.signed1"; real kernel image names sort alike.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace testsupport {

// Empty when the host's sort can serve as the oracle, else why it cannot.
inline std::string SortOracleMissing() {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen("LC_ALL=C sort --version 2>/dev/null", "r"), ::pclose);
  char line[256] = "";
  if (!p || std::fgets(line, sizeof line, p.get()) == nullptr) return "no sort on this host";
  const char* at = std::strstr(line, "(GNU coreutils) ");
  int major = 0;
  int minor = 0;
  if (at == nullptr || std::sscanf(at, "(GNU coreutils) %d.%d", &major, &minor) != 2) {
    return "no GNU sort on this host";
  }
  if (major * 100 + minor < 901) {
    return "GNU sort " + std::to_string(major) + "." + std::to_string(minor) +
           " orders some names differently from the coreutils 9.1 order followed";
  }
  return {};
}

}  // namespace testsupport
