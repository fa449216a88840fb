#include "cmd/kestrum-system-update/reboot_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <vector>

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

}  // namespace

std::string FormatRebootRecord(const RebootRecord& record) {
  return "boot_id=" + record.boot_id + "\nkernel=" + record.kernel + "\nreason=" + record.reason +
         "\ntime=" + std::to_string(record.time) + "\n";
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
    std::string* field = name == "boot_id"  ? &r.boot_id
                         : name == "kernel" ? &r.kernel
                         : name == "reason" ? &r.reason
                                            : nullptr;
    if (field != nullptr) {
      if (!field->empty()) return util::Error{name + " is given twice"};
      *field = value;
    } else if (name == "time") {
      char* end = nullptr;
      errno = 0;
      r.time = std::strtoll(value.c_str(), &end, 10);
      if (value.empty() || errno != 0 || *end != '\0') return util::Error{"the time is not a number"};
      time_seen = true;
    }
  }
  if (r.boot_id.empty()) return util::Error{"no boot id"};
  if (r.kernel.empty() || r.kernel.find('/') != std::string::npos) return util::Error{"no kernel version"};
  if (r.reason != kReasonKernel && r.reason != kReasonDistribution)
    return util::Error{"unknown reason " + util::Quote(r.reason)};
  if (!time_seen) return util::Error{"no time"};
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

bool PrepareReboot(const HostAccess& host, const std::string& running, const std::string& kernel,
                   const char* reason) {
  const std::vector<std::string> env = {"KESTRUM_RUNNING_KERNEL=" + running,
                                        "KESTRUM_REBOOT_KERNEL=" + kernel,
                                        std::string("KESTRUM_REBOOT_REASON=") + reason};
  if (!RunHooks(Stage::kPreReboot, host.pre_reboot_hooks, env, host.clock)) {
    util::log::Print("Not rebooting: a pre-reboot hook failed");
    metrics::RebootVetoed();
    return false;
  }
  const util::Result<std::string> boot_id = ReadBootId(host.boot_id);
  const std::string failure =
      boot_id ? WriteRebootRecord(host.reboot_record, RebootRecord{boot_id.value(), kernel, reason,
                                                                   static_cast<long long>(::time(nullptr))})
              : boot_id.error();
  if (!failure.empty()) {
    // Without the record, the run after the reboot could not run the post-reboot hooks.
    util::log::Print("Not rebooting: the reboot record cannot be written:", failure);
    metrics::RebootVetoed();
    return false;
  }
  return true;
}

void CheckRebootRecord(const HostAccess& host) {
  auto ignore = [&host](const std::string& reason) {
    util::log::Print("Ignoring the reboot record: " + reason);
    ::unlink(host.reboot_record.c_str());
  };
  struct stat st {};
  if (::lstat(host.reboot_record.c_str(), &st) != 0) {
    if (errno != ENOENT) ignore(util::SysError("stat", host.reboot_record, errno));
    return;
  }
  if (!S_ISREG(st.st_mode)) return ignore("not a regular file");
  if (st.st_size > static_cast<off_t>(kRecordLimit))
    return ignore("larger than " + std::to_string(kRecordLimit) + " bytes");
  const util::Result<std::string> text = util::ReadFile(host.reboot_record);
  if (!text) return ignore(text.error());
  const util::Result<RebootRecord> record = ParseRebootRecord(text.value());
  if (!record) return ignore(record.error());
  const RebootRecord& r = record.value();

  const util::Result<std::string> boot_id = ReadBootId(host.boot_id);
  if (!boot_id) {
    // Whether the host came back cannot be told: the record waits for a run that can.
    util::log::Print("Cannot tell whether the host came back after the reboot:", boot_id.error());
    return;
  }
  if (boot_id.value() == r.boot_id) return;  // the reboot has not happened yet

  std::string running;
  if (util::exec::Collect("uname -r", &running).failed()) {
    util::log::Print("Failed to fetch Running Kernel");
    running.clear();
  } else {
    running = Chomp(running);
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
  std::vector<std::string> env = {"KESTRUM_REBOOT_KERNEL=" + r.kernel, "KESTRUM_REBOOT_REASON=" + r.reason};
  if (!running.empty()) env.insert(env.begin(), "KESTRUM_RUNNING_KERNEL=" + running);
  RunHooks(Stage::kPostReboot, host.post_reboot_hooks, env, host.clock);
  ::unlink(host.reboot_record.c_str());
}

}  // namespace cmd
