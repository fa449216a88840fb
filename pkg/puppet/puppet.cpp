/*
 * Controls the Puppet agent by running its command-line program through util::exec, and watches
 * its run lock. Enable and disable drain the output and log the outcome. A run copies the output
 * and reports an AgentRun. The run-lock check stats the lock, reads a process id from it and
 * inspects that process under a /proc-like directory. WaitForPuppetAgent repeats that check with
 * an injectable pause and ends the whole program if the lock stays held.
 */
#include "pkg/puppet/puppet.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "util/exec/runner.h"
#include "util/file.h"
#include "util/log/log.h"
#include "util/process.h"

namespace puppet {

// The run lock that the no-argument WaitForPuppetAgent watches.
const char* const kCatalogRunLock = "/opt/puppetlabs/puppet/cache/state/agent_catalog_run.lock";
const char* const kDisabledLock = "/opt/puppetlabs/puppet/cache/state/agent_disabled.lock";

namespace {

// The agent's lock files and a process's comm and cmdline are small: a larger one is not read.
constexpr size_t kLockLimit = 64 * 1024;

}  // namespace

bool EnablePuppetAgent() {
  // Drain runs the command without passing its output on, so nothing reaches standard output
  // whatever the agent prints.
  if (util::exec::Drain("puppet agent --enable").failed()) {
    util::log::Print("Failed To Enable Puppet");
    return false;
  }
  util::log::Print("Successfully Enabled Puppet");
  return true;
}

bool DisablePuppetAgent(const std::string& msg) {
  if (util::exec::Drain("puppet agent --disable '" + msg + "'").failed()) {
    util::log::Print("Failed To Disable Puppet");
    return false;
  }
  util::log::Print("Successfully Disabled Puppet");
  return true;
}

AgentRun RunPuppetAgent(const std::string& noopStatus) {
  // The mode is pasted after "--", so "noop" gives "--noop".
  const std::string line = "puppet agent -t --" + noopStatus + " --detailed-exitcodes";
  util::log::Print("Running puppet agent in '" + noopStatus + "' mode");
  const util::exec::Outcome o = util::exec::Copy(line);
  if (o.failed()) util::log::Print(o.error);
  util::log::Print("Completed puppet agent run");
  AgentRun run;
  run.exit_status = o.exit_status;
  // Only a failed start, a signal or a split failure clear ran. A non-zero exit such as 2, or an
  // output write failure, still counts as a run and keeps the exit status for the caller.
  run.ran = o.failure != util::exec::Failure::kStart && o.failure != util::exec::Failure::kSignal &&
            o.failure != util::exec::Failure::kSplit;
  return run;
}

std::optional<std::string> DisabledMessage(const std::string& lock) {
  const std::optional<std::string> text = util::ReadSmallFile(lock, kLockLimit);
  if (!text) return std::nullopt;
  // With no callback and exceptions off, bad JSON yields a discarded value, which is not an object
  // and so returns none.
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto message = doc.find("disabled_message");
  if (message == doc.end() || !message->is_string()) return std::nullopt;
  return message->get<std::string>();
}

bool IsAgentProcess(long pid, const std::string& proc) {
  const std::optional<std::string> comm = util::ProcessName(pid, proc);
  if (!comm) return false;
  const std::string& name = *comm;
  // rfind at position 0 is a prefix test: "puppet-agent" matches, "puppetd" and "mypuppet" do not.
  if (name == "puppet" || name.rfind("puppet-", 0) == 0) return true;
  // Any command name containing "ruby" (e.g. "ruby2.7") goes on to the cmdline check. Its
  // NUL-separated arguments are searched as one string for "puppet".
  if (name.find("ruby") == std::string::npos) return false;
  const std::optional<std::string> args =
      util::ReadSmallFile(proc + "/" + std::to_string(pid) + "/cmdline", kLockLimit);
  return args && args->find("puppet") != std::string::npos;
}

bool isPuppetAgentRunning(const std::string& lock, const std::string& proc) {
  struct stat st {};
  // Only a missing file means no run; any other stat failure (e.g. ENOTDIR, ELOOP) counts as a run
  // in progress.
  if (::stat(lock.c_str(), &st) != 0) return errno != ENOENT;
  // There, but not a regular file of a pid file's size, or unreadable: its
  // holder cannot be told, so as ever a run in progress.
  const std::optional<std::string> text = util::ReadSmallFile(lock, kLockLimit);
  if (!text) return true;
  const std::optional<long> pid = util::ParsePid(*text);
  // Text that ParsePid rejects, or a pid that is not an agent, makes the lock stale and returns
  // false.
  return pid && IsAgentProcess(*pid, proc);
}

void WaitForPuppetAgent(const std::string& lock, const std::string& proc,
                        const std::function<void(int)>& pause) {
  // The countdown takes looks at 600, 595, …, 0: 121 looks with 120 five-second pauses between
  // them.
  for (int timeout = 600;; timeout -= 5) {
    if (!isPuppetAgentRunning(lock, proc)) return;
    if (timeout <= 0) {
      util::log::Print("Puppet is running, aborting");
      std::exit(0);
    }
    pause(5);
  }
}

void Pause(int seconds) {
  // sleep returns the seconds still left when a signal interrupts it, so the loop sleeps again
  // until none remain.
  for (auto left = static_cast<unsigned>(seconds); left > 0;) left = ::sleep(left);
}

// The production wait: the real run lock, the real /proc and real sleeping.
void WaitForPuppetAgent() { WaitForPuppetAgent(kCatalogRunLock, "/proc", Pause); }

}  // namespace puppet
