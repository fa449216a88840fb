#include "util/stale.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "util/fd.h"

namespace util::stale {
namespace {

constexpr std::string_view kDeleted = " (deleted)";

// A mapping whose " (deleted)" mark says nothing about an upgrade: the
// kernel's own pseudo files, which have an inode but were never a file of
// any package, and files that programs make and delete themselves.
struct NotReplaced {
  std::string_view name;  // as /proc/PID/maps shows it, without the mark
  bool whole;             // the whole name (a pseudo file), or its start
};

// Where each comes from. Seen on this machine's kernel (6.18) by a program
// that makes each one and reads its own maps (tests/e2e/realtools.py
// runs it): io_setup's ring, shared MAP_HUGETLB memory, memfd_create (also
// with MFD_HUGETLB), memfd_secret, System V segments (also SHM_HUGETLB),
// shared anonymous memory (a /dev/zero file). From the kernel's sources,
// not seen here (no GPU): the GEM objects of DRM drivers mapped through
// their shmem file (drm_gem_object_init names it "drm mm object", i915 its
// own "i915"), and dma-buf files ("dmabuf:NAME", whose names carry no mark
// on the kernels known, listed in case one does). The devices' own
// mappings (/dev/dri/*, /dev/kfd) are under /dev/. The kernel's other
// pseudo files (anon_inode:[...], pipes, sockets) have names that do not
// start with "/" and are never taken for a file.
constexpr std::array<NotReplaced, 13> kNotReplaced = {{
    {"/[aio]", true},          // fs/aio.c: aio_private_file, the ring of io_setup
    {"/anon_hugepage", true},  // mm/mmap.c: hugetlb_file_setup for MAP_SHARED|MAP_HUGETLB
    {"/secretmem", true},      // mm/secretmem.c: memfd_secret
    {"/drm mm object", true},  // drivers/gpu/drm/drm_gem.c: shmem_file_setup of a GEM object
    {"/i915", true},           // drivers/gpu/drm/i915/gem: shmem_file_setup of an i915 object
    {"/memfd:", false},        // mm/memfd.c: memfd_create, "memfd:NAME"
    {"/SYSV", false},          // ipc/shm.c: "SYSV%08x", the segment's key
    {"/dmabuf:", false},       // drivers/dma-buf/dma-buf.c: dmabuffs_dname
    {"/dev/", false},          // shared anonymous memory (/dev/zero), device mappings
    {"/dev/shm/", false},      // POSIX shared memory, deleted by its owner
    {"/run/", false},          // programs' own run-time files
    {"/tmp/", false},
    {"/var/tmp/", false},
}};

// A cgroup file, a unit name: far below this.
constexpr size_t kCgroupLimit = 64 * 1024;

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// A decimal process id, or none.
std::optional<long> ProcessId(const char* name) {
  if (*name < '1' || *name > '9') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(name, &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return pid;
}

// The target of a /proc/PID/exe link; none when it cannot be read (a
// kernel thread has none).
std::optional<std::string> ReadLink(const std::string& path) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<size_t>(n));
  return target;
}

std::optional<std::string> ReadProcFile(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kCgroupLimit) return std::nullopt;
  }
}

}  // namespace

bool IsReplacedPath(std::string_view path) {
  if (!EndsWith(path, kDeleted) || !StartsWith(path, "/")) return false;
  const std::string_view name = path.substr(0, path.size() - kDeleted.size());
  return std::none_of(kNotReplaced.begin(), kNotReplaced.end(), [name](const NotReplaced& not_replaced) {
    return not_replaced.whole ? name == not_replaced.name : StartsWith(name, not_replaced.name);
  });
}

bool MapsReplacedFile(std::string_view line) {
  // address perms offset device inode path
  size_t i = 0;
  std::string_view inode;
  for (int field = 0; field < 5; ++field) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t begin = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (begin == i) return false;
    inode = line.substr(begin, i - begin);
  }
  while (i < line.size() && line[i] == ' ') ++i;
  // Inode 0: not a file (the heap, the stack, anonymous memory).
  return inode != "0" && IsReplacedPath(line.substr(i));
}

std::string ServiceOfCgroup(std::string_view text) {
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    // hierarchy-ID:controllers:path. systemd's own hierarchy: the unified
    // one (0::) or, on cgroup v1, the named one; a controller's hierarchy
    // may be laid out otherwise.
    const size_t first = line.find(':');
    const size_t second = first == line.npos ? line.npos : line.find(':', first + 1);
    if (second == line.npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    if (!((id == "0" && controllers.empty()) || controllers == "name=systemd")) continue;
    // The first unit below the slices is the one whose restart restarts
    // the process: a user's manager (user@UID.service) or a container
    // (systemd-nspawn@NAME.service, a scope) holds units of its own below
    // it, which are not the host's. A scope or another cgroup first: no
    // unit to restart.
    std::string_view path = line.substr(second + 1);
    while (!path.empty()) {
      const size_t slash = std::min(path.find('/'), path.size());
      const std::string_view component = path.substr(0, slash);
      path.remove_prefix(std::min(slash + 1, path.size()));
      if (component.empty() || EndsWith(component, ".slice")) continue;
      if (component.size() > std::string_view(".service").size() && EndsWith(component, ".service"))
        return std::string(component);
      break;
    }
  }
  return {};
}

bool ReadMapsFindsReplaced(int fd) {
  // Lines are at most a path (PATH_MAX) and the fields before it.
  char buf[64 * 1024];
  size_t kept = 0;  // the start of an unfinished line, moved to the front
  for (;;) {
    const ssize_t n = ::read(fd, buf + kept, sizeof buf - kept);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const size_t size = kept + static_cast<size_t>(n);
    size_t begin = 0;
    for (;;) {
      const void* nl = std::memchr(buf + begin, '\n', size - begin);
      if (nl == nullptr) break;
      const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - buf);
      // Only a line with the mark is looked at further.
      const std::string_view line(buf + begin, end - begin);
      if (EndsWith(line, kDeleted) && MapsReplacedFile(line)) return true;
      begin = end + 1;
    }
    kept = size - begin;
    if (kept == sizeof buf) kept = 0;  // no line is that long: drop it
    std::memmove(buf, buf + begin, kept);
  }
}

Scan FindStaleProcesses(const std::string& proc_root, const std::set<long>& excluded) {
  Scan scan;
  Dir dir(::opendir(proc_root.c_str()));
  if (!dir) return scan;
  std::set<std::string> units;
  for (;;) {
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    const std::optional<long> pid = ProcessId(entry->d_name);
    if (!pid || excluded.count(*pid) != 0) continue;
    const std::string base = proc_root + "/" + entry->d_name;
    const std::optional<std::string> exe = ReadLink(base + "/exe");
    bool replaced = exe && IsReplacedPath(*exe);
    if (!replaced) {
      const Fd maps(::open((base + "/maps").c_str(), O_RDONLY | O_CLOEXEC));
      if (!maps.valid() || !ReadMapsFindsReplaced(maps.get())) continue;
    }
    const std::optional<std::string> cgroup = ReadProcFile(base + "/cgroup");
    if (!cgroup) continue;  // ended meanwhile
    ++scan.processes;
    std::string unit = ServiceOfCgroup(*cgroup);
    if (!unit.empty()) units.insert(std::move(unit));
  }
  scan.units.assign(units.begin(), units.end());
  return scan;
}

std::set<long> SelfAndDescendants(const std::string& proc_root) {
  std::set<long> found = {static_cast<long>(::getpid())};
  std::vector<long> pending(found.begin(), found.end());
  // Bounded by the processes of the host: each is added once.
  while (!pending.empty()) {
    const long pid = pending.back();
    pending.pop_back();
    const std::string tasks = proc_root + "/" + std::to_string(pid) + "/task";
    Dir dir(::opendir(tasks.c_str()));
    if (!dir) continue;
    while (const dirent* entry = ::readdir(dir.get())) {
      if (!ProcessId(entry->d_name)) continue;
      const std::optional<std::string> children = ReadProcFile(tasks + "/" + entry->d_name + "/children");
      if (!children) continue;
      const char* p = children->c_str();
      for (;;) {
        char* end = nullptr;
        const long child = std::strtol(p, &end, 10);
        if (end == p) break;
        if (found.insert(child).second) pending.push_back(child);
        p = end;
      }
    }
  }
  return found;
}

}  // namespace util::stale
