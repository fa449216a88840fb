// Processes that still use files an upgrade replaced: a process keeps the
// old copy of a shared library or program mapped until it restarts, and the
// kernel marks such a mapping's path " (deleted)" in /proc/PID/maps.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace util::stale {

// Whether a path as /proc/PID/maps or /proc/PID/exe shows it names a
// replaced file: it ends in " (deleted)" and is not one of the kernel's
// pseudo files (io_setup's ring, shared huge pages, memory files, System V
// segments, GPU buffers), a device or a file under /run, /tmp, /var/tmp or
// /dev/shm (the table in stale.cpp says where each comes from).
bool IsReplacedPath(std::string_view path);

// Whether one line of /proc/PID/maps maps a replaced regular file.
bool MapsReplacedFile(std::string_view line);

// The systemd unit of a process from the text of its /proc/PID/cgroup: the
// first component of systemd's path (the "0::" line of cgroup v2, the
// "name=systemd" line of v1) below its slices, when it ends in ".service";
// empty when it does not (a scope, a container's cgroup, the root). That
// unit is the one whose restart restarts the process: a user's units lie
// below user@UID.service, a container's below its own unit or scope.
std::string ServiceOfCgroup(std::string_view text);

// Whether the maps text read from `fd` maps a replaced file; reads only up
// to the first such line. False also when the read fails.
bool ReadMapsFindsReplaced(int fd);

struct Scan {
  long long processes = 0;         // processes that use a replaced file
  std::vector<std::string> units;  // their units, in byte order, each once
};

// The processes under `proc_root` (a /proc) that use a replaced file
// through their maps or their program, but those in `excluded`. A process
// that ends or cannot be read meanwhile is left out.
Scan FindStaleProcesses(const std::string& proc_root, const std::set<long>& excluded);

// This process and its descendants as `proc_root` lists them
// (/proc/PID/task/TID/children).
std::set<long> SelfAndDescendants(const std::string& proc_root);

}  // namespace util::stale
