// The update run: the sequence of steps from the command line to the final
// clean-up, and the two clean-up operations through which a run ends in an
// orderly way.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cmd/kestrum-system-update/update.h"
#include "pkg/disk/disk.h"
#include "pkg/kestrum/client.h"
#include "util/exec/runner.h"
#include "util/flags/flags.h"

namespace cmd {

// The search path that the run sets for itself and every command it starts.
constexpr const char* kPath = "/sbin:/usr/sbin:/bin:/usr/bin:/opt/puppetlabs/puppet/bin";

// The environment setting that lets the run reboot when the distribution
// asks for it although the kernel did not change; on only when "yes".
constexpr const char* kRebootWhenRequired = "KESTRUM_REBOOT_WHEN_REQUIRED";

// The reason the run disables the agent with; the agent keeps it in its
// disable lock, where a later run recognises a lock that a run left.
constexpr const char* kDisableReason = "Puppet has been disabled by the kestrum-system-update script.";

// The run lock: one run at a time on a host.
constexpr const char* kRunLock = "/run/kestrum-system-update.lock";

// Everything through which a run reaches the host and the management API,
// besides the process environment. Run fills it with the host's own; tests
// give fakes and a scratch directory.
struct HostAccess {
  util::exec::Runner* runner = nullptr;  // every command; nullptr: the current runner
  // A fresh client for each of the two requests.
  std::function<std::unique_ptr<api::KestrumClient>()> client;
  std::string os_release;                  // /etc/os-release
  std::string passwd;                      // /etc/passwd
  std::string disabled_lock;               // the agent's disable lock
  std::string catalog_lock;                // the agent's catalog-run lock
  std::string boot_dir;                    // /boot
  disk::PartitionLister partitions;        // the mounts of the disk guard
  disk::FreeSpaceQuery free_space;         // their free space
  PackageLocks package_locks;              // the package managers' locks
  std::function<void(int seconds)> pause;  // the pause of the agent wait and of the package managers' wait
  std::string proc_root;                   // /proc: the processes on replaced files, the agent lock's holder
  std::string reboot_flag;                 // /run/reboot-required (Debian family)
  std::string run_lock;                    // /run/kestrum-system-update.lock
  std::string pre_upgrade_hooks;           // /etc/kestrum-system-update/pre-upgrade.d
  std::string pre_reboot_hooks;            // /etc/kestrum-system-update/pre-reboot.d
  std::string post_reboot_hooks;           // /etc/kestrum-system-update/post-reboot.d
  std::string reboot_record;               // /var/lib/kestrum-system-update/reboot
  std::string passed_record;               // /run/kestrum-system-update.passed: a record that could not go
  std::string unbootable_kernel;           // /var/lib/kestrum-system-update/unbootable-kernel
  std::string boot_id;                     // /proc/sys/kernel/random/boot_id
  std::string boot_loader_root;            // "": the boot loader's files of the host, /boot and /etc/default
  util::exec::Clock clock;                 // the hooks' time bound; empty: the steady clock
  std::function<long long()>
      wall_clock;  // the reboot record's time, in seconds since the epoch; empty: time(2)
  // The reboot record's boot time and its age on this boot, in seconds since
  // the boot (suspend counted); empty: CLOCK_BOOTTIME. Below 0: not known.
  std::function<long long()> boot_clock;
};

// The host's own: /etc, /boot, the agent's and the package managers' lock
// files, the run lock, the mount table of $HOST_PROC or /proc, the real API
// client, a real sleep.
HostAccess RealHost();

// Re-enables the agent (logging "Not able to remove agent disable file" when
// that fails) and logs the closing line. Always returns.
void cleanup();

// cleanup, then ends the process with status 0 at once.
[[noreturn]] void cleanupAndExit();

// The whole run after the command line was parsed, on this host; returns
// the exit status.
int Run(const util::flags::Options& options);

// As Run, through `host`.
int Run(const util::flags::Options& options, const HostAccess& host);

}  // namespace cmd
