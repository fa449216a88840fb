// The disk-space guard: the free space of / and /boot before a reboot, read
// from the mounted, device-backed filesystems of the host's mount table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace disk {

// Mount point -> the free bytes at or below which a reboot is unsafe.
extern const std::map<std::string, uint64_t> diskFreeSize;

// One mount of the table, with the escapes of the table decoded.
struct Partition {
  std::string device;
  std::string mountpoint;
  std::string fstype;
  std::string opts;
};

using Partitions = util::Result<std::vector<Partition>>;
using PartitionLister = std::function<Partitions()>;
// Free bytes of a mount point, or why they are unknown.
using FreeSpaceQuery = std::function<util::Result<uint64_t>(const std::string& mountpoint)>;
// Ends the run in an orderly way (the run's clean-up and exit); never returns.
using Stop = std::function<void()>;

enum class MountFormat { kMountinfo, kMounts };

// Every line of a mount table in /proc/<pid>/mountinfo or /proc/<pid>/mounts
// form, escapes decoded; a line that does not parse is an error naming `name`.
Partitions ParseMountTable(std::string_view text, MountFormat format, const std::string& name);

// The mounts of process 1 whose source is not "none" and whose type is
// device-backed (a type of <proc>/filesystems not marked nodev, or zfs), in
// table order. Reads <proc>/1/mountinfo, or <proc>/1/mounts when that cannot
// be opened. On error the error text is logged and the list is empty.
Partitions listPartitionsFrom(const std::string& proc_dir);

// listPartitionsFrom with $HOST_PROC when set and not empty, else /proc.
Partitions listPartitions();

// Bytes that unprivileged users may still write at `mountpoint` (statfs).
util::Result<uint64_t> FreeSpace(const std::string& mountpoint);

// Returns only when neither "/" nor "/boot" is at or below its threshold;
// otherwise ends the run: a shortage through `stop`, a listing error with a
// fatal line (status 1, no clean-up).
void CheckDiskSize(const Stop& stop);

// As CheckDiskSize, with the mounts from `list` and their free space from
// `query`; a failed query skips the mount.
void CheckDiskSize(const PartitionLister& list, const FreeSpaceQuery& query, const Stop& stop);

}  // namespace disk
