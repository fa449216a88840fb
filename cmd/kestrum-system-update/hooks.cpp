#include "cmd/kestrum-system-update/hooks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "cmd/kestrum-system-update/metrics.h"
#include "util/fd.h"
#include "util/log/log.h"
#include "util/syserror.h"

namespace cmd {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Why another user than root could change a file with `st`; empty when none can.
std::string Unsafe(const struct stat& st) {
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  if (st.st_uid != 0) return "not owned by root";
  return {};
}

// As Unsafe, for the directory `dir`: "DIR is REASON".
std::string UnsafeDirectory(const std::string& dir, const struct stat& st) {
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return dir + " is writable by group or others";
  if (st.st_uid != 0) return dir + " is not owned by root";
  return {};
}

std::string CannotExamine(const std::string& op, const std::string& path, int err) {
  return "cannot be examined: " + util::SysError(op, path, err);
}

// The directories from `root` down to `dir`, each opened below the one
// before it without following a link, and each examined as it was opened.
struct Walk {
  util::Fd dir;          // `dir`, open for reading; not valid when the walk stopped
  std::string shown;     // `dir` as the walk names it: `root`, then "/NAME" for each step
  bool missing = false;  // a directory on the way does not exist
  std::string refused;   // why the walk stopped otherwise ("cannot be examined: ...")
  std::string unsafe;    // the first directory that another user could change: "DIR is REASON"
};

Walk WalkTo(const std::string& dir, const std::string& root) {
  Walk w;
  w.shown = root;
  // `dir` lies below `root`: "/" takes any absolute path.
  const bool below = root == "/" ? !dir.empty() && dir[0] == '/'
                                 : dir.compare(0, root.size(), root) == 0 &&
                                       (dir.size() == root.size() || dir[root.size()] == '/');
  if (!below) {
    w.refused = CannotExamine("open", dir, EINVAL);
    return w;
  }
  util::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  int err = errno;
  for (size_t at = root == "/" ? 0 : root.size();;) {
    if (!fd.valid()) {
      w.missing = err == ENOENT;
      if (!w.missing) w.refused = CannotExamine("open", w.shown, err);
      return w;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      w.refused = CannotExamine("stat", w.shown, errno);
      return w;
    }
    if (w.unsafe.empty()) w.unsafe = UnsafeDirectory(w.shown, st);
    // The next name of `dir`, past any run of slashes.
    at = dir.find_first_not_of('/', at);
    if (at == std::string::npos) break;
    const size_t end = std::min(dir.find('/', at), dir.size());
    const std::string name = dir.substr(at, end - at);
    at = end;
    w.shown += (w.shown == "/" ? "" : "/") + name;
    util::Fd next(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    err = errno;
    if (!next.valid() && err == ENOTDIR) {
      // With O_DIRECTORY a link shows as "not a directory"; it is named as
      // O_NOFOLLOW alone names one.
      struct stat link {};
      if (::fstatat(fd.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
        err = ELOOP;
    }
    fd = std::move(next);
  }
  w.dir = std::move(fd);
  return w;
}

// The end of a failed hook's line: " failed (...)".
std::string Failed(const util::exec::Outcome& o) {
  static_assert(kHookLimitSeconds == 600, "the line below names the bound");
  switch (o.failure) {
    case util::exec::Failure::kExit:
      return " failed (exit status " + std::to_string(o.exit_status) + ")";
    case util::exec::Failure::kSignal:  // the runner's "signal: NAME"
      return " failed (signal: " + o.error.substr(o.error.find(' ') + 1) + ")";
    case util::exec::Failure::kTimeOut:
      return " failed (timed out after 600 seconds)";
    default:  // it could not be started: the system's reason
      return " failed (" + o.error + ")";
  }
}

// The path as one word of a command line, whatever it holds.
std::string Word(const std::string& path) {
  std::string word = "'";
  for (const char c : path) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

}  // namespace

const char* StageName(Stage stage) {
  switch (stage) {
    case Stage::kPreUpgrade:
      return "pre-upgrade";
    case Stage::kPreReboot:
      return "pre-reboot";
    case Stage::kPostReboot:
      return "post-reboot";
  }
  return "unknown";
}

bool IsHookName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

HookNames ListHooks(const std::string& dir, const std::string& root) {
  HookNames found;
  Walk w = WalkTo(dir, root);
  if (w.missing) return found;
  if (!w.refused.empty()) {
    found.refused = w.refused;
    return found;
  }
  Dir d(::fdopendir(w.dir.get()));
  if (!d) {
    found.refused = CannotExamine("read", w.shown, errno);
    return found;
  }
  w.dir.Release();  // the stream owns it now
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(d.get());
    if (entry == nullptr) break;
    if (IsHookName(entry->d_name)) found.names.emplace_back(entry->d_name);
  }
  if (errno != 0) {
    found.refused = CannotExamine("read", w.shown, errno);
    found.names.clear();
    return found;
  }
  std::sort(found.names.begin(), found.names.end());
  return found;
}

HookCheck CheckHook(const std::string& dir, const std::string& name, const std::string& root) {
  using Verdict = HookCheck::Verdict;
  const Walk w = WalkTo(dir, root);
  if (w.missing) return {Verdict::kPassOver, {}};
  if (!w.refused.empty()) return {Verdict::kRefuse, w.refused};
  const std::string path = w.shown + (w.shown == "/" ? "" : "/") + name;
  struct stat st {};
  if (::fstatat(w.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {Verdict::kPassOver, {}};
    return {Verdict::kRefuse, CannotExamine("stat", path, errno)};
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return {Verdict::kPassOver, {}};
  if (!w.unsafe.empty()) return {Verdict::kRefuse, w.unsafe};
  const std::string unsafe = Unsafe(st);
  if (!unsafe.empty()) return {Verdict::kRefuse, unsafe};
  return {Verdict::kRun, {}};
}

bool RunHooks(Stage stage, const std::string& dir, const std::vector<std::string>& environment,
              const util::exec::Clock& clock, const std::string& root) {
  return RunHooksBelow(stage, dir, environment, clock, root, nullptr);
}

bool RunHooks(Stage stage, const std::string& dir, const std::vector<std::string>& environment,
              const util::exec::Clock& clock, bool* started) {
  return RunHooksBelow(stage, dir, environment, clock, "/", started);
}

bool RunHooksBelow(Stage stage, const std::string& dir, const std::vector<std::string>& environment,
                   const util::exec::Clock& clock, const std::string& root, bool* started) {
  const std::string stage_name = StageName(stage);
  const HookNames listed = ListHooks(dir, root);
  if (!listed.refused.empty()) {
    util::log::Print("Refusing hook " + dir + ": " + listed.refused);
    metrics::HookStageEnded(stage_name, true);
    return false;
  }
  std::vector<std::string> env = {"KESTRUM_HOOK_STAGE=" + stage_name};
  env.insert(env.end(), environment.begin(), environment.end());
  bool ran = false;
  for (const std::string& name : listed.names) {
    const std::string path = dir + "/" + name;
    // Checked at its turn: an earlier hook runs as root and may have changed what is below.
    const HookCheck check = CheckHook(dir, name, root);
    if (check.verdict == HookCheck::Verdict::kPassOver) continue;
    if (check.verdict == HookCheck::Verdict::kRefuse) {
      util::log::Print("Refusing hook " + path + ": " + check.reason);
      metrics::HookStageEnded(stage_name, true);
      return false;
    }
    ran = true;
    if (started != nullptr) *started = true;
    util::log::Print("Running " + stage_name + " hook " + name);
    // Started by the path that was checked: with every directory on it root's, it leads to the same file.
    const util::exec::Outcome o = util::exec::CopyBounded(Word(path), env, kHookLimitSeconds, clock);
    // The hook's own end decides; a failed copy of its output does not.
    if (o.failed() && o.failure != util::exec::Failure::kOutput) {
      util::log::Print(stage_name + " hook " + name + Failed(o));
      metrics::HookStageEnded(stage_name, true);
      return false;
    }
  }
  if (ran) metrics::HookStageEnded(stage_name, false);
  return true;
}

}  // namespace cmd
