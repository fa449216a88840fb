#include "cmd/kestrum-system-update/reboot_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "cmd/kestrum-system-update/boot_loader.h"
#include "cmd/kestrum-system-update/hooks.h"
#include "cmd/kestrum-system-update/metrics.h"
#include "cmd/kestrum-system-update/run.h"
#include "util/exec/runner.h"
#include "util/file.h"
#include "util/log/log.h"
#include "util/quote.h"
#include "util/syserror.h"

namespace cmd {
namespace {

// A record larger than this is not ours.
constexpr size_t kRecordLimit = 4096;

// The text without one trailing line end.
std::string Chomp(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Whether `value` is fit for a record line: not empty, one line.
bool OneLine(const std::string& value) { return !value.empty() && value.find('\n') == std::string::npos; }

long long Now(const HostAccess& host) {
  return host.wall_clock ? host.wall_clock() : static_cast<long long>(::time(nullptr));
}

// Whether a record of this boot written at `record` may still be followed
// by its reboot: younger than kRebootUnderWaySeconds on the boot clock, or
// on the wall clock for a record without its boot time. A time ahead of
// the clock's counts as older: the clock was stepped, or the record is not
// what it says.
bool UnderWay(const HostAccess& host, const RebootRecord& record) {
  long long age = -1;
  if (record.since_boot) {
    const std::optional<long long> now = BootClockNow(host);
    if (now) age = *now - *record.since_boot;
  } else {
    age = Now(host) - record.time;
  }
  return age >= 0 && age <= kRebootUnderWaySeconds;
}

// The text of `host.passed_record` that marks `record_text` as the record
// of a stage that passed on the boot `boot_id`.
std::string PassedMark(const std::string& boot_id, const std::string& record_text) {
  return "boot_id=" + boot_id + "\n" + record_text;
}

// Removes the reboot record after its stage passed (or when it had none to
// run). When it cannot be removed: its line, and the record noted as done
// for the rest of this boot, so that later runs do not run its stage again.
void RemoveRecord(const HostAccess& host) {
  if (::unlink(host.reboot_record.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return;
  util::log::Print("Failed to remove the reboot record:",
                   util::SysError("remove", host.reboot_record, errno));
  const std::optional<std::string> text = util::ReadSmallFile(host.reboot_record, kRecordLimit);
  const util::Result<std::string> boot_id = ReadBootId(host.boot_id);
  if (!text || !boot_id || host.passed_record.empty()) return;
  static_cast<void>(util::ReplaceFile(host.passed_record, PassedMark(boot_id.value(), *text)));
}

// The running kernel, as `uname -r` prints it; none, after its line, when that fails.
std::optional<std::string> QueryRunningKernel() {
  std::string running;
  if (util::exec::Collect("uname -r", &running).failed()) {
    util::log::Print("Failed to fetch Running Kernel");
    return std::nullopt;
  }
  return Chomp(running);
}

// Runs the post-reboot hooks for `record`, with `running` (empty: not
// known) as the running kernel. `again`: the stage failed at an earlier
// run, so its gauge is set back when it passes now, whether a hook ran or
// not. True, with the record removed, when every hook passed.
bool PostRebootStage(const HostAccess& host, const RebootRecord& record, const std::string& running,
                     bool again) {
  std::vector<std::string> env = {"KESTRUM_REBOOT_KERNEL=" + record.kernel,
                                  "KESTRUM_REBOOT_REASON=" + record.reason};
  if (!running.empty()) env.insert(env.begin(), "KESTRUM_RUNNING_KERNEL=" + running);
  if (record.cancelled) env.push_back(std::string(kRebootCancelled) + "=yes");
  if (!RunHooks(Stage::kPostReboot, host.post_reboot_hooks, env, host.clock)) return false;
  if (again) metrics::HookStageEnded(StageName(Stage::kPostReboot), false);
  RemoveRecord(host);
  return true;
}

// Keeps `record` for the next run, which runs its post-reboot stage again.
void KeepRecord(const HostAccess& host, const RebootRecord& record) {
  const std::string failure = WriteRebootRecord(host.reboot_record, record);
  if (!failure.empty()) util::log::Print("Failed to keep the reboot record:", failure);
}

}  // namespace

std::string FormatRebootRecord(const RebootRecord& record) {
  std::string text = "boot_id=" + record.boot_id + "\nkernel=" + record.kernel + "\nreason=" + record.reason +
                     "\ntime=" + std::to_string(record.time) + "\n";
  if (record.since_boot) text += "since_boot=" + std::to_string(*record.since_boot) + "\n";
  if (OneLine(record.running)) text += "running=" + record.running + "\n";
  if (record.came_back) text += "came_back=yes\n";
  if (record.cancelled) text += "cancelled=yes\n";
  if (record.prepared) text += "prepared=yes\n";
  if (record.boot_fallback) text += "boot_fallback=yes\n";
  return text;
}

util::Result<RebootRecord> ParseRebootRecord(const std::string& text) {
  RebootRecord r;
  bool time_seen = false;
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    const std::string::size_type eq = line.find('=');
    if (eq == std::string::npos) return util::Error{"line " + std::to_string(number) + " is not NAME=value"};
    const std::string name = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    std::string* field = name == "boot_id"   ? &r.boot_id
                         : name == "kernel"  ? &r.kernel
                         : name == "reason"  ? &r.reason
                         : name == "running" ? &r.running
                                             : nullptr;
    bool* flag = name == "came_back"       ? &r.came_back
                 : name == "cancelled"     ? &r.cancelled
                 : name == "prepared"      ? &r.prepared
                 : name == "boot_fallback" ? &r.boot_fallback
                                           : nullptr;
    if (field != nullptr) {
      if (!field->empty()) return util::Error{name + " is given twice"};
      *field = value;
    } else if (flag != nullptr) {
      if (value != "yes") return util::Error{name + " is not yes"};
      *flag = true;
    } else if (name == "time" || name == "since_boot") {
      char* end = nullptr;
      errno = 0;
      const long long n = std::strtoll(value.c_str(), &end, 10);
      if (value.empty() || errno != 0 || *end != '\0') return util::Error{"the " + name + " is not a number"};
      if (name == "time") {
        r.time = n;
        time_seen = true;
      } else {
        r.since_boot = n;
      }
    }
  }
  if (r.boot_id.empty()) return util::Error{"no boot id"};
  if (r.kernel.empty() || r.kernel.find('/') != std::string::npos) return util::Error{"no kernel version"};
  if (r.reason != kReasonKernel && r.reason != kReasonDistribution)
    return util::Error{"unknown reason " + util::Quote(r.reason)};
  if (!time_seen) return util::Error{"no time"};
  if (r.came_back && r.cancelled) return util::Error{"came_back and cancelled are both given"};
  if (r.prepared && (r.came_back || r.cancelled)) return util::Error{"prepared is given with a failed stage"};
  return r;
}

util::Result<std::string> ReadBootId(const std::string& path) {
  util::Result<std::string> text = util::ReadFile(path);
  if (!text) return util::Error{text.error()};
  const std::string id = Chomp(text.value());
  if (!OneLine(id)) return util::Error{"no boot id in " + path};
  return id;
}

std::string WriteRebootRecord(const std::string& path, const RebootRecord& record) {
  // The directory and any missing parent, as the package would have made them.
  for (std::string::size_type slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return util::SysError("mkdir", dir, errno);
  }
  return util::ReplaceFile(path, FormatRebootRecord(record));
}

std::string RememberedUnbootable(const std::string& path) {
  const std::optional<std::string> text = util::ReadSmallFile(path, kRecordLimit);
  if (!text) return {};
  const std::string version = Chomp(*text);
  return OneLine(version) && version.find('/') == std::string::npos ? version : std::string();
}

std::optional<long long> BootClockNow(const HostAccess& host) {
  if (host.boot_clock) {
    const long long now = host.boot_clock();
    if (now < 0) return std::nullopt;
    return now;
  }
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return std::nullopt;
  return static_cast<long long>(ts.tv_sec);
}

RebootPreparation::RebootPreparation(const HostAccess& host, std::string running, std::string kernel,
                                     const char* reason)
    : host_(host), running_(std::move(running)), kernel_(std::move(kernel)), reason_(reason) {}

bool RebootPreparation::RunPreRebootHooks() {
  // Written before anything is drained: a run that dies in the stage (or a
  // power cut) leaves a record from which the next run, or the boot timer's,
  // puts the host back.
  if (!ListHooks(host_.pre_reboot_hooks).names.empty()) {
    const util::Result<std::string> boot_id = ReadBootId(host_.boot_id);
    RebootRecord r = Record(boot_id ? boot_id.value() : std::string());
    r.prepared = true;
    const std::string failure = boot_id ? WriteRebootRecord(host_.reboot_record, r) : boot_id.error();
    if (!failure.empty()) {
      util::log::Print("Not rebooting: the reboot record cannot be written:", failure);
      metrics::RebootVetoed();
      // Nothing was drained; a record that this reboot left goes.
      RemoveRecord(host_);
      return false;
    }
    record_written_ = true;
  }
  const std::vector<std::string> env = {"KESTRUM_RUNNING_KERNEL=" + running_,
                                        "KESTRUM_REBOOT_KERNEL=" + kernel_,
                                        std::string("KESTRUM_REBOOT_REASON=") + reason_};
  if (RunHooks(Stage::kPreReboot, host_.pre_reboot_hooks, env, host_.clock, &hooks_started_)) return true;
  util::log::Print("Not rebooting: a pre-reboot hook failed");
  metrics::RebootVetoed();
  PutBack();
  return false;
}

bool RebootPreparation::WriteRecord() {
  const util::Result<std::string> boot_id = ReadBootId(host_.boot_id);
  const std::string failure =
      boot_id ? WriteRebootRecord(host_.reboot_record, Record(boot_id.value())) : boot_id.error();
  if (failure.empty()) {
    record_written_ = true;
    return true;
  }
  // Without the record, the run after the reboot could not run the post-reboot hooks.
  util::log::Print("Not rebooting: the reboot record cannot be written:", failure);
  metrics::RebootVetoed();
  PutBack();
  return false;
}

void RebootPreparation::RecordBootFallback() {
  const util::Result<std::string> boot_id = ReadBootId(host_.boot_id);
  RebootRecord r = Record(boot_id ? boot_id.value() : std::string());
  r.boot_fallback = true;
  const std::string failure = boot_id ? WriteRebootRecord(host_.reboot_record, r) : boot_id.error();
  if (!failure.empty()) util::log::Print("Failed to keep the reboot record:", failure);
}

void RebootPreparation::NotStarted() { PutBack(); }

void RebootPreparation::PutBack() {
  if (!hooks_started_) {
    // Without a pre-reboot hook nothing was drained: the record only goes.
    if (record_written_) RemoveRecord(host_);
    return;
  }
  RebootRecord r = Record("");
  r.cancelled = true;
  if (PostRebootStage(host_, r, running_, false)) return;
  // A put-back that failed runs again at the next run, as long as the record can say so.
  const util::Result<std::string> boot_id = ReadBootId(host_.boot_id);
  if (!boot_id) {
    util::log::Print("Failed to keep the reboot record:", boot_id.error());
    return;
  }
  r.boot_id = boot_id.value();
  KeepRecord(host_, r);
}

RebootRecord RebootPreparation::Record(const std::string& boot_id) const {
  RebootRecord r;
  r.boot_id = boot_id;
  r.kernel = kernel_;
  r.reason = reason_;
  r.time = Now(host_);
  r.since_boot = BootClockNow(host_);
  r.running = running_;
  return r;
}

void CheckRebootRecord(const HostAccess& host, bool run_locked) {
  const std::string post_reboot = StageName(Stage::kPostReboot);
  auto ignore = [&host](const std::string& reason) {
    util::log::Print("Ignoring the reboot record: " + reason);
    ::unlink(host.reboot_record.c_str());
  };
  struct stat st {};
  if (::lstat(host.reboot_record.c_str(), &st) != 0) {
    if (errno != ENOENT) return ignore(util::SysError("stat", host.reboot_record, errno));
    metrics::StageNotOwed(post_reboot);
    return;
  }
  if (!S_ISREG(st.st_mode)) return ignore("not a regular file");
  if (st.st_size > static_cast<off_t>(kRecordLimit))
    return ignore("larger than " + std::to_string(kRecordLimit) + " bytes");
  const util::Result<std::string> text = util::ReadFile(host.reboot_record);
  if (!text) return ignore(text.error());
  const util::Result<RebootRecord> record = ParseRebootRecord(text.value());
  if (!record) return ignore(record.error());
  RebootRecord r = record.value();

  const util::Result<std::string> boot_id = ReadBootId(host.boot_id);
  if (!boot_id) {
    // Whether the host came back cannot be told: the record waits for a run that can.
    util::log::Print("Cannot tell whether the host came back after the reboot:", boot_id.error());
    return;
  }
  // A record whose stage passed on this boot and that could not be removed then.
  if (!host.passed_record.empty() &&
      util::ReadSmallFile(host.passed_record, 2 * kRecordLimit) ==
          std::optional<std::string>(PassedMark(boot_id.value(), text.value()))) {
    metrics::StageNotOwed(post_reboot);
    RemoveRecord(host);
    return;
  }
  const bool this_boot = boot_id.value() == r.boot_id;
  const bool again = r.came_back || r.cancelled;
  // While the host has not booted since the record was written, the kernel it names still runs.
  std::string running = this_boot ? r.running : std::string();
  if (r.prepared) {
    // No live run holds the run lock: the one that wrote the record died
    // before its reboot line, maybe in a drain that it started.
    if (!run_locked) return;
    util::log::Print("Putting the host back: the run that prepared the reboot did not finish");
    r.prepared = false;
    r.cancelled = true;
    if (running.empty()) running = QueryRunningKernel().value_or("");
  } else if (again) {
    // The stage failed at an earlier run: it runs again, without the came-back line.
    if (running.empty()) running = QueryRunningKernel().value_or("");
  } else if (this_boot) {
    if (UnderWay(host, r)) return;  // the reboot may be under way
    util::log::Print("Ignoring the reboot record: the reboot it records did not happen");
    r.cancelled = true;
    if (running.empty()) running = QueryRunningKernel().value_or("");
  } else {
    const std::optional<std::string> queried = QueryRunningKernel();
    if (queried) {
      running = *queried;
      if (running == r.kernel || r.reason == kReasonDistribution) {
        util::log::Print("Came back after the reboot on kernel " + running);
      } else {
        util::log::Print("Came back after the reboot on kernel " + running + ", not on " + r.kernel +
                         ": the boot loader did not boot it");
        const std::string reason = util::ReplaceFile(host.unbootable_kernel, r.kernel + "\n");
        if (!reason.empty()) util::log::Print("Failed to remember the kernel that did not boot:", reason);
        metrics::BootMismatch(true);
      }
    }
    r.came_back = true;
  }
  if (!PostRebootStage(host, r, running, again)) return KeepRecord(host, r);
  if (r.boot_fallback && !r.cancelled && !running.empty() && running == r.kernel) {
    const char* id = std::getenv("ID");
    MakeBootDefault(BootLoaderOf(id ? id : "", host.boot_loader_root), r.kernel);
  }
}

}  // namespace cmd
