// The host's patch state after a completed upgrade: the updates still
// pending, whether the distribution asks for a reboot, and the processes
// that still use files the upgrade replaced. Each answer is independent of
// the others; none of them stops or fails the run.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace cmd {

struct PatchState {
  std::optional<long long> pending;  // none: unknown
  // Of `pending`, the updates that the operator holds (apt-mark hold,
  // zypper's locks, yum's and dnf's exclude= and versionlock), and those
  // that apt's phasing defers; the rest pend for other reasons.
  long long pending_held = 0;
  long long pending_phased = 0;
  std::optional<bool> reboot_required;  // none: unknown
  long long stale_processes = 0;
  std::vector<std::string> stale_units;  // byte order, each once
};

// The packages that `apt list --upgradable` lists in `text`: lines of the
// form "NAME/SUITES VERSION ARCH [...]" (the bracket's words are translated).
long long CountAptUpgradable(std::string_view text);
std::vector<std::string_view> AptUpgradableNames(std::string_view text);

// The package names of `apt-mark showhold` (NAME or NAME:ARCH a line), without the architecture.
std::set<std::string> AptHeldNames(std::string_view text);

// The packages of `apt-cache policy NAME...` (LC_ALL=C) whose candidate
// version's line says "(phased N%)" with N below 100: apt's phasing defers them.
std::set<std::string> AptPhasedNames(std::string_view text);

// The update elements of kind "package" in zypper's XML output; none when
// `text` is not zypper's XML stream.
std::optional<long long> CountZypperUpdates(std::string_view text);
std::optional<std::vector<std::string>> ZypperUpdateNames(std::string_view text);

// The names (globs) of the package locks in `zypper locks`'s table (LC_ALL=C).
std::vector<std::string> ZypperLockedNames(std::string_view text);

// The package lines of `yum check-update -q` (exit status 100), without
// those of an "Obsoleting Packages" section.
long long CountYumUpdates(std::string_view text);

// Asks the host of `distribution`'s family, logs the three answers and
// returns them.
PatchState AssessPatchState(const std::string& distribution);

// As AssessPatchState, with the processes of `proc_root` (a /proc) and
// Debian's reboot flag file at `reboot_flag`.
PatchState AssessPatchStateFrom(const std::string& distribution, const std::string& proc_root,
                                const std::string& reboot_flag);

}  // namespace cmd
