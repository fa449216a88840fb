#include "pkg/pkglock/pkglock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "util/fd.h"
#include "util/file.h"
#include "util/log/log.h"
#include "util/process.h"

namespace pkglock {
namespace {

// The wait's bound and the time between two looks, in seconds; the busy
// line names the bound.
constexpr int kWaitSeconds = 600;
constexpr int kLookEvery = 5;

// A pid file is a few bytes; anything larger is not one.
constexpr size_t kPidFileLimit = 64;

// The name of process `pid` as `proc` shows it, or "unknown".
std::string CommandOf(long pid, const std::string& proc) {
  return util::ProcessName(pid, proc).value_or("unknown");
}

std::optional<long> HolderOf(const Lock& lock, const std::string& proc) {
  return lock.kind == Kind::kFcntl ? FcntlHolder(lock.path) : PidFileHolder(lock.path, proc);
}

}  // namespace

const std::vector<Lock>& DebianLocks() {
  static const std::vector<Lock> locks = {
      {Kind::kFcntl, "/var/lib/dpkg/lock-frontend"},
      {Kind::kFcntl, "/var/lib/dpkg/lock"},
      {Kind::kFcntl, "/var/lib/apt/lists/lock"},
      {Kind::kFcntl, "/var/cache/apt/archives/lock"},
  };
  return locks;
}

const std::vector<Lock>& RedHatLocks() {
  static const std::vector<Lock> locks = {
      {Kind::kPidFile, "/var/run/yum.pid"},
      {Kind::kPidFile, "/var/lib/dnf/rpmdb_lock.pid", true},
      {Kind::kPidFile, "/var/cache/dnf/metadata_lock.pid", true},
      {Kind::kPidFile, "/var/cache/dnf/download_lock.pid", true},
  };
  return locks;
}

std::optional<long> FcntlHolder(const std::string& path) {
  // O_NONBLOCK: a FIFO put there does not hang the open.
  const util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 0;  // the whole file
  if (::fcntl(fd.get(), F_GETLK, &probe) != 0 || probe.l_type != F_WRLCK) return std::nullopt;
  // An open file description lock (F_OFD_SETLK) reports -1: held, by a process unknown.
  return static_cast<long>(probe.l_pid);
}

std::optional<long> PidFileHolder(const std::string& path, const std::string& proc) {
  const std::optional<std::string> text = util::ReadSmallFile(path, kPidFileLimit);
  if (!text) return std::nullopt;
  const std::optional<long> pid = util::ParsePid(*text);
  if (!pid || *pid == static_cast<long>(::getpid())) return std::nullopt;
  struct stat st {};
  if (::stat((proc + "/" + std::to_string(*pid)).c_str(), &st) != 0) return std::nullopt;
  return pid;
}

bool IsMalformedPidText(const std::string& text) {
  if (text.empty()) return false;
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  if (begin < end && (text[begin] == '-' || text[begin] == '+')) ++begin;
  if (begin == end) return true;
  for (size_t i = begin; i < end; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return true;
  }
  return false;
}

std::vector<std::string> MalformedPidFiles(const std::vector<Lock>& locks) {
  std::vector<std::string> found;
  for (const Lock& lock : locks) {
    if (lock.kind != Kind::kPidFile || !lock.malformed_stops_tool) continue;
    const std::optional<std::string> text = util::ReadSmallFile(lock.path, kPidFileLimit);
    if (text && IsMalformedPidText(*text)) found.push_back(lock.path);
  }
  return found;
}

std::optional<Holder> FindHolder(const std::vector<Lock>& locks, const std::string& proc) {
  for (const Lock& lock : locks) {
    if (const std::optional<long> pid = HolderOf(lock, proc))
      return Holder{*pid, *pid < 0 ? "unknown" : CommandOf(*pid, proc)};
  }
  return std::nullopt;
}

bool WaitForPackageManager(const std::vector<Lock>& locks, const std::function<void(int)>& pause) {
  // Not held by anyone, but the tool will not run: the operator removes it.
  for (const std::string& path : MalformedPidFiles(locks))
    util::log::Print("Lock file " + path + " holds no process id, dnf refuses to run until it is removed");
  for (int left = kWaitSeconds;; left -= kLookEvery) {
    const std::optional<Holder> holder = FindHolder(locks, "/proc");
    if (!holder) return true;
    // An open file description lock: held, by a process the kernel does not name.
    const bool unnamed = holder->pid < 0;
    if (left == kWaitSeconds) {
      if (unnamed) {
        util::log::Print(
            "Package manager is busy (an open file description lock), waiting up to 600 seconds");
      } else {
        util::log::Print("Package manager is busy (process " + std::to_string(holder->pid) + ", " +
                         holder->command + "), waiting up to 600 seconds");
      }
    }
    if (left <= 0) {
      if (unnamed) {
        util::log::Print("Package manager is still busy (an open file description lock), giving up");
      } else {
        util::log::Print("Package manager is still busy (process " + std::to_string(holder->pid) + ", " +
                         holder->command + "), giving up");
      }
      return false;
    }
    pause(kLookEvery);
  }
}

}  // namespace pkglock
