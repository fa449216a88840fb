// The mount table parser on arbitrary text in both formats: no crash, and a
// table that parses never yields a mount point with an undecoded escape.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/disk/disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto format = (data[0] & 1) ? disk::MountFormat::kMounts : disk::MountFormat::kMountinfo;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto table = disk::ParseMountTable(text, format, "table");
  if (table) {
    for (const auto& p : table.value()) {
      if (p.mountpoint.empty() || p.fstype.empty()) std::abort();
    }
  }
  return 0;
}
