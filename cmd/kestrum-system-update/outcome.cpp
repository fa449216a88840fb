#include "cmd/kestrum-system-update/outcome.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "build_config.h"
#include "util/utf8.h"

namespace cmd::metrics {
namespace {

constexpr const char* kPrefix = "kestrum_system_update_";

void AppendSeries(std::ostringstream& out, const char* name, const char* help, const std::string& sample,
                  const char* type = "gauge") {
  out << "# HELP " << kPrefix << name << ' ' << help << '\n'
      << "# TYPE " << kPrefix << name << ' ' << type << '\n'
      << kPrefix << name << sample << '\n';
}

// The patch-state series: written by a run that completed the upgrade,
// carried over line by line by every other.
constexpr const char* kPatchSeries[] = {"updates_pending", "updates_pending_by_reason",
                                        "reboot_required", "stale_processes",
                                        "stale_service",   "last_assessment_timestamp_seconds"};

constexpr size_t kUnitLimit = 256;

// A label value as the text format writes it.
std::string EscapeLabel(const std::string& value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The series name of a sample, HELP or TYPE line; empty for any other.
std::string SeriesOf(const std::string& line) {
  std::string rest = line;
  if (rest.rfind("# HELP ", 0) == 0 || rest.rfind("# TYPE ", 0) == 0) {
    rest = rest.substr(7);
  } else if (rest.empty() || rest[0] == '#') {
    return {};
  }
  const std::string::size_type end = rest.find_first_of(" {");
  return end == std::string::npos ? std::string() : rest.substr(0, end);
}

bool IsPatchSeries(const std::string& name) {
  for (const char* series : kPatchSeries) {
    if (name == std::string(kPrefix) + series) return true;
  }
  return false;
}

// A series of several samples (`samples`: each the labels and value after the name).
void AppendSeries(std::ostringstream& out, const char* name, const char* help,
                  const std::vector<std::string>& samples) {
  out << "# HELP " << kPrefix << name << ' ' << help << '\n' << "# TYPE " << kPrefix << name << " gauge\n";
  for (const std::string& sample : samples) out << kPrefix << name << sample << '\n';
}

void AppendAssessment(std::ostringstream& out, const Assessment& a) {
  if (a.pending) {
    AppendSeries(out, "updates_pending", "Package updates still pending after the last completed upgrade.",
                 " " + std::to_string(*a.pending));
    const long long other = *a.pending - a.pending_held - a.pending_phased;
    AppendSeries(out, "updates_pending_by_reason",
                 "The pending package updates by why they are pending: held by the operator (a hold, lock, "
                 "exclude or versionlock), phased (deferred by apt's phasing), other.",
                 std::vector<std::string>{"{reason=\"held\"} " + std::to_string(a.pending_held),
                                          "{reason=\"phased\"} " + std::to_string(a.pending_phased),
                                          "{reason=\"other\"} " + std::to_string(other)});
  }
  if (a.reboot_required) {
    AppendSeries(out, "reboot_required",
                 "1 when the distribution asked for a reboot after the last completed upgrade.",
                 *a.reboot_required ? " 1" : " 0");
  }
  AppendSeries(out, "stale_processes", "Processes using files replaced by the last completed upgrade.",
               " " + std::to_string(a.stale_processes));
  std::vector<std::string> units;
  for (const std::string& unit : a.stale_units) {
    if (FitForLabel(unit)) units.push_back("{unit=\"" + EscapeLabel(unit) + "\"} 1");
  }
  if (!units.empty()) {
    AppendSeries(out, "stale_service",
                 "1 for each service whose processes use files replaced by the upgrade.", units);
  }
  AppendSeries(
      out, "last_assessment_timestamp_seconds",
      "When the patch state was measured (after the last completed upgrade), in seconds since the epoch.",
      " " + std::to_string(a.time));
}

std::optional<long long> ParseCount(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end == text.c_str() || *end != '\0' || !(v >= 0 && v < 1e15)) return std::nullopt;
  return static_cast<long long>(v);
}

}  // namespace

bool FitForLabel(const std::string& unit) {
  if (unit.size() > kUnitLimit) return false;
  uint32_t code_point = 0;
  for (size_t i = 0; i < unit.size();) {
    const size_t n = util::utf8::Decode(unit, i, &code_point);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kRunning:
      return "running";
    case Outcome::kHostUnfit:
      return "host_unfit";
    case Outcome::kAgentDisabled:
      return "agent_disabled";
    case Outcome::kWindowNotActive:
      return "window_not_active";
    case Outcome::kAgentBusy:
      return "agent_busy";
    case Outcome::kNoopForbids:
      return "noop_forbids_update";
    case Outcome::kApiFailed:
      return "api_failed";
    case Outcome::kUpgradeFailed:
      return "upgrade_failed";
    case Outcome::kCloseFailed:
      return "close_failed";
    case Outcome::kUpdated:
      return "updated";
    case Outcome::kRebootStarted:
      return "updated_reboot_started";
    case Outcome::kRebootSkipped:
      return "updated_reboot_skipped";
    case Outcome::kInitramfsMissing:
      return "updated_initramfs_missing";
    case Outcome::kDiskFull:
      return "updated_disk_full";
    case Outcome::kKernelUnknown:
      return "updated_running_kernel_unknown";
    case Outcome::kFatalAfterDisable:
      return "fatal_agent_disabled";
    case Outcome::kInternalError:
      return "internal_error";
    case Outcome::kUpgradeVetoed:
      return "upgrade_vetoed";
    case Outcome::kRebootVetoed:
      return "reboot_vetoed";
    case Outcome::kRebootUnbootable:
      return "reboot_unbootable";
    case Outcome::kRebootFailed:
      return "updated_reboot_failed";
  }
  return "internal_error";
}

Outcome Decide(const RunState& state, Ending ending, int status) {
  const Step step = state.step;
  switch (ending) {
    case Ending::kFatal:
      if (step == Step::kPreparation) return Outcome::kHostUnfit;
      return state.disable_attempted ? Outcome::kFatalAfterDisable : Outcome::kInternalError;
    case Ending::kCleanupExit:
      switch (step) {
        case Step::kWindowQuery:
          return Outcome::kApiFailed;
        case Step::kUpgrade:
          return state.upgrade_vetoed ? Outcome::kUpgradeVetoed : Outcome::kUpgradeFailed;
        case Step::kCloseWindow:
          return Outcome::kCloseFailed;
        case Step::kKernelQuery:
          return Outcome::kKernelUnknown;
        case Step::kDiskGuard:
          return Outcome::kDiskFull;
        default:
          return Outcome::kInternalError;
      }
    case Ending::kPlainExit:
      switch (step) {
        case Step::kStarted:
          return Outcome::kAgentDisabled;
        case Step::kWindowQuery:
          return Outcome::kWindowNotActive;
        case Step::kAgentWait:
          return Outcome::kAgentBusy;
        case Step::kNoopRun:
          return Outcome::kNoopForbids;
        default:
          return Outcome::kInternalError;
      }
    case Ending::kRebootStart:
    case Ending::kReturn:
      if (status != 0 || !state.upgraded) return Outcome::kInternalError;
      if (state.reboot_started || ending == Ending::kRebootStart) return Outcome::kRebootStarted;
      if (state.reboot_not_started) return Outcome::kRebootFailed;
      if (state.reboot_vetoed) return Outcome::kRebootVetoed;
      if (state.initramfs_missing) return Outcome::kInitramfsMissing;
      if (state.reboot_unbootable) return Outcome::kRebootUnbootable;
      return state.kernels_differ.value_or(false) || state.distribution_reboot ? Outcome::kRebootSkipped
                                                                               : Outcome::kUpdated;
  }
  return Outcome::kInternalError;
}

Record Build(const RunState& state, const Previous& previous, long long start, std::optional<Ending> ending,
             int status, long long now) {
  Record r;
  r.start = start;
  r.last_success = previous.last_success;
  r.last_refresh_success = previous.last_refresh_success;
  r.agent_left_disabled = previous.agent_left_disabled.value_or(false);
  r.reboot_pending = previous.reboot_pending.value_or(false);
  r.interrupted_runs = previous.interrupted_runs.value_or(0) + (state.interrupted ? 1 : 0);
  r.assessment = state.assessment;
  if (!r.assessment) r.carried_patch_state = previous.patch_state;
  r.boot_mismatch = state.boot_mismatch.value_or(previous.boot_mismatch.value_or(false));
  r.boot_fallback = state.boot_fallback ? state.boot_fallback : previous.boot_fallback;
  r.hook_failed = previous.hook_failed;
  for (const std::string& stage : state.hook_not_owed) {
    const auto found = r.hook_failed.find(stage);
    if (found != r.hook_failed.end()) found->second = false;
  }
  for (const auto& [stage, failed] : state.hook_failed) r.hook_failed[stage] = failed;
  if (!ending) return r;  // running: what the previous run left stays the best knowledge

  r.end = now;
  r.exit_status = status;
  r.outcome = Decide(state, *ending, status);
  r.refresh_failed = state.refresh_failed;
  if (state.refresh_failed == std::optional<bool>(false)) r.last_refresh_success = state.refresh_time;
  if (state.upgraded) {
    r.last_success = now;
    r.upgrade_warning = state.upgrade_warning;
  }
  // Before the start line nothing of the agent was looked at; from it on,
  // the disable lock was either missing or is judged by its message.
  if (state.step != Step::kPreparation) {
    r.agent_left_disabled = state.step == Step::kStarted && r.outcome == Outcome::kAgentDisabled
                                ? state.disable_lock_ours
                                : state.agent_disabled_by_run;
  }
  // Only a run that compared the kernels knows; the others keep the last word.
  if (state.kernels_differ) {
    r.reboot_pending = *state.kernels_differ && !state.reboot_started && *ending != Ending::kRebootStart;
  }
  return r;
}

std::string Render(const Record& record) {
  std::ostringstream out;
  AppendSeries(out, "last_run_start_timestamp_seconds", "Start of the last run, in seconds since the epoch.",
               " " + std::to_string(record.start));
  if (record.end) {
    AppendSeries(out, "last_run_end_timestamp_seconds", "End of the last run, in seconds since the epoch.",
                 " " + std::to_string(*record.end));
  }
  if (record.exit_status) {
    AppendSeries(out, "last_run_exit_status", "Exit status of the last run.",
                 " " + std::to_string(*record.exit_status));
  }
  AppendSeries(out, "last_run_outcome", "How the last run ended (running: it has not ended).",
               std::string("{outcome=\"") + OutcomeName(record.outcome) + "\"} 1");
  if (record.last_success) {
    AppendSeries(out, "last_success_timestamp_seconds",
                 "End of the last run that completed the package upgrade, in seconds since the epoch.",
                 " " + std::to_string(*record.last_success));
  }
  AppendSeries(out, "agent_left_disabled", "1 when a run of this program left the Puppet agent disabled.",
               record.agent_left_disabled ? " 1" : " 0");
  AppendSeries(out, "reboot_pending",
               "1 when the newest installed kernel is not the running one and no reboot was started.",
               record.reboot_pending ? " 1" : " 0");
  AppendSeries(out, "interrupted_runs_total",
               "Runs that found the run before them killed half-way (its record still running, or the "
               "agent left disabled by it) and finished its work.",
               " " + std::to_string(record.interrupted_runs), "counter");
  if (record.refresh_failed) {
    AppendSeries(
        out, "last_refresh_failed",
        "1 when the last run's refresh of the package lists failed (the upgrade ran on the old ones).",
        *record.refresh_failed ? " 1" : " 0");
  }
  if (record.last_refresh_success) {
    AppendSeries(out, "last_refresh_success_timestamp_seconds",
                 "End of the last refresh of the package lists that succeeded, in seconds since the epoch.",
                 " " + std::to_string(*record.last_refresh_success));
  }
  if (record.upgrade_warning) {
    AppendSeries(out, "last_upgrade_warning",
                 "1 when the last run's upgrade completed with a warning (zypper: a repository skipped, a "
                 "package script failed).",
                 *record.upgrade_warning ? " 1" : " 0");
  }
  AppendSeries(out, "boot_mismatch",
               "1 while the newest installed kernel is one that the boot loader did not boot after the "
               "last reboot (no reboot for it).",
               record.boot_mismatch ? " 1" : " 0");
  if (record.boot_fallback) {
    AppendSeries(out, "boot_fallback",
                 "1 when the last reboot into a newer kernel booted it once with the running kernel as the "
                 "boot loader's default, 0 when no such fallback was possible.",
                 *record.boot_fallback ? " 1" : " 0");
  }
  if (!record.hook_failed.empty()) {
    std::vector<std::string> samples;
    for (const auto& [stage, failed] : record.hook_failed)
      samples.push_back("{stage=\"" + EscapeLabel(stage) + "\"} " + (failed ? "1" : "0"));
    AppendSeries(out, "last_hook_failed", "1 when a hook failed the last time its stage ran one.", samples);
  }
  if (record.assessment) {
    AppendAssessment(out, *record.assessment);
  } else {
    out << record.carried_patch_state;
  }
  AppendSeries(out, "build_info", "The program's version.",
               std::string("{version=\"") + KESTRUM_VERSION + "\"} 1");
  return out.str();
}

Previous Parse(const std::string& text) {
  Previous p;
  if (text.size() > kFileLimit) return p;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (IsPatchSeries(SeriesOf(line))) {
      const std::string::size_type value = line.rfind(' ');
      if (line[0] == '#' || (value != std::string::npos && ParseCount(line.substr(value + 1))))
        p.patch_state += line + "\n";
      continue;
    }
    const std::string::size_type blank = line.find(' ');
    if (line.empty() || line[0] == '#' || blank == std::string::npos) continue;
    const std::string name = line.substr(0, blank);
    const std::optional<long long> v = ParseCount(line.substr(blank + 1));
    if (!v) continue;
    const std::string hook_series = std::string(kPrefix) + "last_hook_failed{stage=\"";
    if (name.rfind(hook_series, 0) == 0 && name.size() > hook_series.size() + 2 &&
        name.compare(name.size() - 2, 2, "\"}") == 0) {
      const std::string stage = name.substr(hook_series.size(), name.size() - hook_series.size() - 2);
      if (stage == "pre-upgrade" || stage == "pre-reboot" || stage == "post-reboot")
        p.hook_failed[stage] = *v != 0;
      continue;
    }
    if (name == std::string(kPrefix) + "last_success_timestamp_seconds") {
      p.last_success = *v;
    } else if (name == std::string(kPrefix) + "last_refresh_success_timestamp_seconds") {
      p.last_refresh_success = *v;
    } else if (name == std::string(kPrefix) + "agent_left_disabled") {
      p.agent_left_disabled = *v != 0;
    } else if (name == std::string(kPrefix) + "reboot_pending") {
      p.reboot_pending = *v != 0;
    } else if (name == std::string(kPrefix) + "interrupted_runs_total") {
      p.interrupted_runs = *v;
    } else if (name == std::string(kPrefix) + "last_run_outcome{outcome=\"running\"}") {
      p.running = *v != 0;
    } else if (name == std::string(kPrefix) + "boot_mismatch") {
      p.boot_mismatch = *v != 0;
    } else if (name == std::string(kPrefix) + "boot_fallback") {
      p.boot_fallback = *v != 0;
    }
  }
  return p;
}

}  // namespace cmd::metrics
