#include "cmd/kestrum-system-update/hooks.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "cmd/kestrum-system-update/metrics.h"
#include "util/log/log.h"

namespace cmd {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The names in `dir` that may be hooks', in byte order; none when it cannot be read.
std::vector<std::string> HookNames(const std::string& dir) {
  std::vector<std::string> names;
  Dir d(::opendir(dir.c_str()));
  if (!d) return names;
  while (const dirent* entry = ::readdir(d.get())) {
    if (IsHookName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Why a file or directory with `st` must not run as root (": reason"); empty when it may.
std::string Unsafe(const struct stat& st) {
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return ": writable by group or others";
  if (st.st_uid != 0) return ": not owned by root";
  return {};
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

bool RunHooks(Stage stage, const std::string& dir, const std::vector<std::string>& environment,
              const util::exec::Clock& clock) {
  return RunHooks(stage, dir, environment, clock, nullptr);
}

bool RunHooks(Stage stage, const std::string& dir, const std::vector<std::string>& environment,
              const util::exec::Clock& clock, bool* started) {
  const std::vector<std::string> names = HookNames(dir);
  if (names.empty()) return true;
  struct stat dir_st {};
  const std::string dir_unsafe = ::stat(dir.c_str(), &dir_st) == 0 ? Unsafe(dir_st) : ": cannot be examined";
  std::vector<std::string> env = {std::string("KESTRUM_HOOK_STAGE=") + StageName(stage)};
  env.insert(env.end(), environment.begin(), environment.end());
  const std::string stage_name = StageName(stage);
  bool ran = false;
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
    const std::string unsafe = dir_unsafe.empty() ? Unsafe(st) : dir_unsafe;
    if (!unsafe.empty()) {
      util::log::Print("Skipping hook " + path + unsafe);
      continue;
    }
    ran = true;
    if (started != nullptr) *started = true;
    util::log::Print("Running " + stage_name + " hook " + name);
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
