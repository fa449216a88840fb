#include "cmd/kestrum-system-update/hooks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <sstream>

#include "cmd/kestrum-system-update/metrics.h"
#include "util/exec/runner.h"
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

// What a "#!" line names: the interpreter and its one argument (the rest of
// the line, as exec passes it).
struct Shebang {
  std::string interpreter, argument;
};

// The "#!" line of the regular file open at `fd`, read as exec reads it
// (the first 256 bytes at most); none when the file does not start with
// "#!" (exec runs it itself) or the line names nothing.
std::optional<Shebang> ReadShebang(int fd) {
  char buf[256];
  ssize_t n = 0;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 2 || buf[0] != '#' || buf[1] != '!') return std::nullopt;
  std::string line(buf + 2, static_cast<size_t>(n) - 2);
  line.resize(std::min(line.find('\n'), line.size()));
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  const auto first = std::find_if_not(line.begin(), line.end(), blank);
  const auto end_of_name = std::find_if(first, line.end(), blank);
  Shebang s;
  s.interpreter.assign(first, end_of_name);
  const auto arg = std::find_if_not(end_of_name, line.end(), blank);
  s.argument.assign(arg, line.end());
  while (!s.argument.empty() && blank(s.argument.back())) s.argument.pop_back();
  if (s.interpreter.empty()) return std::nullopt;
  return s;
}

// The program that "env ARGUMENT" runs: its first word that is neither an
// option nor a NAME=value setting; empty when there is none.
std::string EnvProgram(const std::string& argument) {
  std::istringstream words(argument);
  for (std::string word; words >> word;) {
    if (word[0] == '-' || word.find('=') != std::string::npos) continue;
    return word;
  }
  return {};
}

// How deep an interpreter that is itself a script is followed, and how many
// links on the way to one: the kernel's own limits.
constexpr int kInterpreterDepth = 4;
constexpr int kLinkLimit = 40;

// Checks the executable `path`, from `root` down, as a hook is checked: each
// directory and the file owned by root and not writable by group or others,
// each opened without following a link. A link on the way is read and its
// target (which must lie below `root` too) checked the same way, so that
// "/bin/sh", a link on most hosts, is checked where it leads. An
// interpreter that is itself a script has its own interpreter checked.
// Empty, or the REASON of "interpreter INTERP: REASON".
std::string CheckInterpreter(std::string path, const std::string& root, int depth) {
  const std::string base = root == "/" ? "" : root;
  for (int links = 0; links <= kLinkLimit; ++links) {
    const bool below =
        root == "/" ? !path.empty() && path[0] == '/' : path.compare(0, root.size() + 1, root + "/") == 0;
    if (!below) return CannotExamine("open", path, EINVAL);
    util::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::string shown = base;
    std::string followed;  // the path to walk anew after a link
    for (size_t at = base.size();;) {
      if (!fd.valid()) return CannotExamine("open", shown.empty() ? "/" : shown, errno);
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return CannotExamine("stat", shown.empty() ? "/" : shown, errno);
      at = path.find_first_not_of('/', at);
      if (at == std::string::npos) return CannotExamine("open", path, EISDIR);
      if (S_ISDIR(st.st_mode)) {
        std::string unsafe = UnsafeDirectory(shown.empty() ? "/" : shown, st);
        if (!unsafe.empty()) return unsafe;
      }
      const size_t end = std::min(path.find('/', at), path.size());
      const std::string name = path.substr(at, end - at);
      const bool last = path.find_first_not_of('/', end) == std::string::npos;
      struct stat entry {};
      if (::fstatat(fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
        return CannotExamine("stat", shown + "/" + name, errno);
      if (S_ISLNK(entry.st_mode)) {
        std::string target(4096, '\0');
        const ssize_t n = ::readlinkat(fd.get(), name.c_str(), &target[0], target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size())
          return CannotExamine("readlink", shown + "/" + name, n < 0 ? errno : ENAMETOOLONG);
        target.resize(static_cast<size_t>(n));
        followed =
            (target[0] == '/' ? target : (shown.empty() ? "" : shown) + "/" + target) + path.substr(end);
        break;
      }
      shown += "/" + name;
      if (!last) {
        fd = util::Fd(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        at = end;
        continue;
      }
      // The file itself, opened as it was examined.
      util::Fd file(::openat(fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!file.valid() || ::fstat(file.get(), &st) != 0) return CannotExamine("open", shown, errno);
      if (!S_ISREG(st.st_mode)) return CannotExamine("open", shown, EACCES);
      std::string unsafe = Unsafe(st);
      if (!unsafe.empty()) return unsafe;
      if (depth >= kInterpreterDepth) return {};
      const std::optional<Shebang> next = ReadShebang(file.get());
      if (!next) return {};
      const std::string reason = CheckInterpreter(next->interpreter, root, depth + 1);
      return reason.empty() ? std::string() : "interpreter " + next->interpreter + ": " + reason;
    }
    path = followed;
  }
  return CannotExamine("open", path, ELOOP);
}

// The checks of the interpreter that the hook open at `fd` names, and of
// the program that env runs for it (found through the run's PATH): empty,
// or the REASON of "Refusing hook PATH: REASON".
std::string CheckHookInterpreter(int fd, const std::string& root) {
  const std::optional<Shebang> shebang = ReadShebang(fd);
  if (!shebang) return {};  // exec runs the file itself
  std::string reason = CheckInterpreter(shebang->interpreter, root, 1);
  if (!reason.empty()) return "interpreter " + shebang->interpreter + ": " + reason;
  const std::string& interpreter = shebang->interpreter;
  if (interpreter.size() < 4 || interpreter.compare(interpreter.size() - 4, 4, "/env") != 0) return {};
  const std::string program = EnvProgram(shebang->argument);
  if (program.empty()) return {};
  // As env finds it: through PATH, unless the name has a slash.
  const std::string found = program.find('/') != std::string::npos ? program : util::exec::LookPath(program);
  if (found.empty()) return {};  // env fails to start it, and so does the hook
  reason = CheckInterpreter(found, root, 1);
  return reason.empty() ? std::string() : "interpreter " + found + ": " + reason;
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
  // A script runs its interpreter as root: it must be as safe as the hook.
  // The interpreter is a path of the host, walked from "/" whatever `root` is.
  const util::Fd file(::openat(w.dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return {Verdict::kRefuse, CannotExamine("open", path, errno)};
  const std::string interpreter = CheckHookInterpreter(file.get(), "/");
  if (!interpreter.empty()) return {Verdict::kRefuse, interpreter};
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
