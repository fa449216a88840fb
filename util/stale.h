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
// replaced file: it ends in " (deleted)" and is not a memory file, a
// device, a System V segment or a file under /run, /tmp, /var/tmp or /dev/shm.
bool IsReplacedPath(std::string_view path);

// Whether one line of /proc/PID/maps maps a replaced regular file.
bool MapsReplacedFile(std::string_view line);

// The systemd unit of a process from the text of its /proc/PID/cgroup: the
// last component that ends in ".service" of the first path that has one;
// empty when none has.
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
