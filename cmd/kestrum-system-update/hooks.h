// The operator's hooks: the executables of a stage's directory, run as root
// in byte order of their names before the upgrade, before the reboot and at
// the first run after it, each bounded in time. A hook runs only when no
// user but root can change it or any directory above it; one that fails
// that check fails its stage as a failing hook does. The first failure ends
// its stage.
#pragma once

#include <string>
#include <vector>

#include "util/exec/runner.h"

namespace cmd {

enum class Stage { kPreUpgrade, kPreReboot, kPostReboot };

// "pre-upgrade", "pre-reboot", "post-reboot": the value of KESTRUM_HOOK_STAGE.
const char* StageName(Stage stage);

// The longest a hook may run; then it is killed with every process it
// started, and nothing that an earlier hook left running.
constexpr int kHookLimitSeconds = 600;

// Whether `name` may be a hook's: A-Z, a-z, 0-9, "_" and "-" only (so
// "x.dpkg-old", "x.rpmsave" and "x~" are not).
bool IsHookName(const std::string& name);

// The names in a stage's directory that may be hooks', in byte order.
struct HookNames {
  std::vector<std::string> names;
  // Empty, or why the directory that exists cannot be listed: the REASON
  // of "Refusing hook DIR: REASON" ("cannot be examined: ...").
  std::string refused;
};

// Lists `dir`, reached from `root` ("/" on a host; `dir` lies below it) one
// directory at a time without following a link (a symbolic link on the way
// cannot be examined). A missing directory on the way: no names.
HookNames ListHooks(const std::string& dir, const std::string& root = "/");

// What the check of one entry of a stage's directory found.
struct HookCheck {
  enum class Verdict {
    kRun,       // a hook that may run as root
    kPassOver,  // not a hook: gone, or not a regular executable file (a link is not followed)
    kRefuse,    // a hook that must not run: `reason`
  };
  Verdict verdict = Verdict::kPassOver;
  // kRefuse: the REASON of "Refusing hook PATH: REASON": "writable by group
  // or others", "not owned by root", "DIR is writable by group or others",
  // "DIR is not owned by root" (DIR the first such directory's full path),
  // or "cannot be examined: ERROR".
  std::string reason;
};

// Checks `name` of `dir` for running as root, free of races: walks from
// `root` down to `dir`, opening each directory below the one before it
// without following a link and examining what was opened, then the entry
// itself without following a link. `root` and every directory below it on
// the way must be owned by root and not writable by group or others, and
// so must the hook. With all of them root's, no other user can change what
// the path DIR/NAME leads to before the hook is started by it.
HookCheck CheckHook(const std::string& dir, const std::string& name, const std::string& root = "/");

// Runs the hooks of `dir` for `stage`, each with KESTRUM_HOOK_STAGE and
// `environment` ("NAME=value") added to the run's environment, its output
// copied to standard output, killed after kHookLimitSeconds on `clock`
// (the steady clock when empty). Entries without a hook's name, and those
// that are not regular executable files, are passed over without a line;
// each hook is checked (CheckHook, from `root`) right before it starts,
// and one that is refused logs "Refusing hook PATH: REASON" and fails the
// stage, as does a directory that exists but cannot be listed (PATH is
// then `dir`). A missing directory has no hooks. Returns false at the
// first hook that fails or is refused (the later ones do not run); true
// when all succeeded or there was none. Reports the stage's result to the
// metrics when a hook ran or was refused.
bool RunHooks(Stage stage, const std::string& dir, const std::vector<std::string>& environment,
              const util::exec::Clock& clock, const std::string& root = "/");

// As RunHooks; `*started` becomes true once a hook of the stage was started
// (its "Running" line logged; a refused one is not), and is left alone otherwise.
bool RunHooks(Stage stage, const std::string& dir, const std::vector<std::string>& environment,
              const util::exec::Clock& clock, bool* started);

// Both: the walk from `root`, and `started` (nullptr: not told).
bool RunHooksBelow(Stage stage, const std::string& dir, const std::vector<std::string>& environment,
                   const util::exec::Clock& clock, const std::string& root, bool* started);

}  // namespace cmd
