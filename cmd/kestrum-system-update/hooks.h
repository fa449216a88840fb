// The operator's hooks: the executables of a stage's directory, run in
// byte order of their names before the upgrade, before the reboot and at
// the first run after it, each bounded in time. The first failure ends its
// stage.
#pragma once

#include <string>
#include <vector>

#include "util/exec/runner.h"

namespace cmd {

enum class Stage { kPreUpgrade, kPreReboot, kPostReboot };

// "pre-upgrade", "pre-reboot", "post-reboot": the value of KESTRUM_HOOK_STAGE.
const char* StageName(Stage stage);

// The longest a hook may run; then its process group is killed.
constexpr int kHookLimitSeconds = 600;

// Whether `name` may be a hook's: A-Z, a-z, 0-9, "_" and "-" only (so
// "x.dpkg-old", "x.rpmsave" and "x~" are not).
bool IsHookName(const std::string& name);

// Runs the hooks of `dir` for `stage`, each with KESTRUM_HOOK_STAGE and
// `environment` ("NAME=value") added to the run's environment, its output
// copied to standard output, killed after kHookLimitSeconds on `clock`
// (the steady clock when empty). Only regular executable files with a
// hook's name run (a symbolic link is not followed); one that is not owned
// by root, or writable by group or others, or whose directory is, is
// skipped with a line. A missing directory has no hooks. Returns false
// at the first hook that fails (the later ones do not run); true when all
// succeeded or there was none. Reports the stage's result to the metrics
// when a hook ran.
bool RunHooks(Stage stage, const std::string& dir, const std::vector<std::string>& environment,
              const util::exec::Clock& clock);

// As RunHooks; `*started` becomes true once a hook of the stage was started
// (its "Running" line logged), and is left alone otherwise.
bool RunHooks(Stage stage, const std::string& dir, const std::vector<std::string>& environment,
              const util::exec::Clock& clock, bool* started);

}  // namespace cmd
