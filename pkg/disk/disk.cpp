#include "pkg/disk/disk.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string_view>

#include "util/fd.h"
#include "util/file.h"
#include "util/lines.h"
#include "util/log/log.h"
#include "util/quote.h"
#include "util/syserror.h"

namespace disk {

const std::map<std::string, uint64_t> diskFreeSize = {
    {"/boot", 10000000},
    {"/", 100000000},
};

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

bool IsNumber(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsDeviceNumber(std::string_view s) {
  const size_t colon = s.find(':');
  return colon != s.npos && IsNumber(s.substr(0, colon)) && IsNumber(s.substr(colon + 1));
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// The mount table writes blank, tab, line break and backslash as a
// backslash and three octal digits ("\040").
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && IsOctal(s[i + 1]) && IsOctal(s[i + 2]) && IsOctal(s[i + 3])) {
      out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue":
// mount id, parent id, device number, root, mount point, options, optional
// fields up to "-", then type, source and superblock options.
bool ParseMountinfoLine(std::string_view line, Partition* p) {
  const auto f = SplitFields(line);
  if (f.size() < 10 || !IsNumber(f[0]) || !IsNumber(f[1]) || !IsDeviceNumber(f[2])) return false;
  size_t sep = 6;
  while (sep < f.size() && f[sep] != "-") ++sep;
  if (sep + 4 != f.size()) return false;
  *p = Partition{Unescape(f[sep + 2]), Unescape(f[4]), Unescape(f[sep + 1]), std::string(f[5])};
  return true;
}

// "/dev/sda1 / ext4 rw,relatime 0 0": source, mount point, type, options,
// dump frequency, check pass.
bool ParseMountsLine(std::string_view line, Partition* p) {
  const auto f = SplitFields(line);
  if (f.size() != 6 || !IsNumber(f[4]) || !IsNumber(f[5])) return false;
  *p = Partition{Unescape(f[0]), Unescape(f[1]), Unescape(f[2]), std::string(f[3])};
  return true;
}

Partitions ReadMountTable(const std::string& proc_dir) {
  std::string path = proc_dir + "/1/mountinfo";
  MountFormat format = MountFormat::kMountinfo;
  auto fd = util::OpenFile(path);
  if (!fd) {
    path = proc_dir + "/1/mounts";
    format = MountFormat::kMounts;
    fd = util::OpenFile(path);
    if (!fd) return util::Error{fd.error()};
  }
  auto text = util::ReadAll(fd.value(), path);
  if (!text) return util::Error{text.error()};
  return ParseMountTable(text.value(), format, path);
}

util::Result<std::set<std::string>> ReadDeviceTypes(const std::string& proc_dir) {
  auto text = util::ReadFile(proc_dir + "/filesystems");
  if (!text) return util::Error{text.error()};
  std::set<std::string> types = {"zfs"};  // marked nodev, yet backed by a pool's devices
  for (std::string_view line : util::SplitLines(text.value())) {
    if (line.compare(0, 5, "nodev") == 0) continue;
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
    if (!line.empty()) types.emplace(line);
  }
  return types;
}

Partitions ListOrError(const std::string& proc_dir) {
  auto mounts = ReadMountTable(proc_dir);
  if (!mounts) return mounts;
  auto types = ReadDeviceTypes(proc_dir);
  if (!types) return util::Error{types.error()};
  std::vector<Partition> kept;
  for (auto& m : mounts.value()) {
    if (m.device != "none" && types.value().count(m.fstype) != 0) kept.push_back(std::move(m));
  }
  return kept;
}

}  // namespace

Partitions ParseMountTable(std::string_view text, MountFormat format, const std::string& name) {
  bool (*parse)(std::string_view, Partition*) =
      format == MountFormat::kMountinfo ? ParseMountinfoLine : ParseMountsLine;
  std::vector<Partition> mounts;
  size_t number = 0;
  for (std::string_view line : util::SplitLines(text)) {
    ++number;
    Partition p;
    if (!parse(line, &p)) {
      return util::Error{"cannot parse line " + std::to_string(number) + " of " + name + ": " +
                         util::Quote(line)};
    }
    mounts.push_back(std::move(p));
  }
  return mounts;
}

Partitions listPartitionsFrom(const std::string& proc_dir) {
  auto partitions = ListOrError(proc_dir);
  if (!partitions) util::log::Line(partitions.error());
  return partitions;
}

Partitions listPartitions() {
  const char* host_proc = std::getenv("HOST_PROC");
  return listPartitionsFrom(host_proc != nullptr && *host_proc != '\0' ? host_proc : "/proc");
}

util::Result<uint64_t> FreeSpace(const std::string& mountpoint) {
  struct statfs st {};
  if (::statfs(mountpoint.c_str(), &st) != 0) return util::Error{util::SysError("statfs", mountpoint, errno)};
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}

void CheckDiskSize(const PartitionLister& list, const FreeSpaceQuery& query, const Stop& stop) {
  const auto partitions = list();
  if (!partitions) util::log::FatalLine("Failed to fetch partitions: " + partitions.error());
  for (const auto& p : partitions.value()) {
    const auto free = query(p.mountpoint);
    if (!free) {
      util::log::Line("failed");
      continue;
    }
    const auto threshold = diskFreeSize.find(p.mountpoint);
    if (threshold == diskFreeSize.end()) continue;
    if (free.value() <= threshold->second) {
      util::log::Line(p.mountpoint + " has " + std::to_string(free.value()) +
                      " bytes of space left, exiting");
      stop();
      std::abort();  // a stop that returned would let the reboot go on with a full disk
    }
  }
}

void CheckDiskSize(const Stop& stop) { CheckDiskSize(listPartitions, FreeSpace, stop); }

}  // namespace disk
