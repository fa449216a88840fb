#include "util/stale.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/aio_abi.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/run_to_exit.h"
#include "tests/support/temp_dir.h"
#include "util/fd.h"

namespace {

using util::stale::MapsReplacedFile;

TEST(Stale, MapsLines) {
  const struct {
    const char* line;
    bool replaced;
  } cases[] = {
      {"7f2a1c000000-7f2a1c022000 r--p 00000000 fd:01 131090 /usr/lib/x86_64-linux-gnu/libssl.so.3 (deleted)",
       true},
      {"7f2a1c000000-7f2a1c022000 r-xp 00000000 fd:01 131090      /usr/sbin/sshd (deleted)", true},
      {"7f2a1c000000-7f2a1c022000 r--p 00000000 fd:01 131090 /usr/lib/x86_64-linux-gnu/libssl.so.3", false},
      {"7f2a1c000000-7f2a1c022000 rw-s 00000000 00:01 4097 /memfd:wayland-shm (deleted)", false},
      {"7f2a1c000000-7f2a1c022000 rw-s 00000000 00:05 12 /dev/zero (deleted)", false},
      {"7f2a1c000000-7f2a1c022000 rw-s 00000000 00:19 12 /dev/shm/pulse-shm-1 (deleted)", false},
      {"7f2a1c000000-7f2a1c022000 rw-s 00000000 00:19 12 /run/user/1000/cache (deleted)", false},
      {"7f2a1c000000-7f2a1c022000 rw-s 00000000 00:19 12 /tmp/jar-cache (deleted)", false},
      {"7f2a1c000000-7f2a1c022000 rw-s 00000000 00:19 12 /var/tmp/jar-cache (deleted)", false},
      {"7f2a1c000000-7f2a1c022000 rw-s 00000000 00:01 32768 /SYSV00000000 (deleted)", false},
      // The kernel's pseudo files: an inode, the mark, never a package's file.
      {"7f7da21d2000-7f7da21d3000 rw-s 00000000 00:13 20955 /[aio] (deleted)", false},
      {"7f7da1c00000-7f7da1e00000 rw-s 00000000 00:11 20956 /anon_hugepage (deleted)", false},
      {"7f7da21ce000-7f7da21cf000 rw-s 00000000 00:0e 20959 /secretmem (deleted)", false},
      {"7f7da1a00000-7f7da1c00000 r--s 00000000 00:11 20957 /memfd:probehuge (deleted)", false},
      {"7f7da1800000-7f7da1a00000 rw-s 00000000 00:11 1 /SYSV00000000 (deleted)", false},
      {"7f2a1c000000-7f2a1c022000 rw-s 100000000 00:05 4121 /drm mm object (deleted)", false},
      {"7f2a1c000000-7f2a1c022000 rw-s 00000000 00:05 4122 /i915 (deleted)", false},
      {"7f2a1c000000-7f2a1c022000 rw-s 00000000 00:0d 4123 /dmabuf:gbm (deleted)", false},
      // Those names are whole: a file whose name only starts like one is a file.
      {"7f2a1c000000-7f2a1c022000 r-xp 00000000 fd:01 77 /i915-tools/libgpu.so.1 (deleted)", true},
      {"7f2a1c000000-7f2a1c022000 r--p 00000000 fd:01 78 /anon_hugepage.so (deleted)", true},
      {"7f2a1c000000-7f2a1c022000 r--p 00000000 fd:01 79 /opt/db/[aio] (deleted)", true},
      {"7f2a1c000000-7f2a1c022000 rw-p 00000000 00:00 0 ", false},
      {"7f2a1c000000-7f2a1c022000 rw-p 00000000 00:00 0 [heap]", false},
      // A file whose own name ends in the mark is not deleted; the kernel appends another.
      {"7f2a1c000000-7f2a1c022000 r--p 00000000 fd:01 7 /opt/a (deleted) (deleted)", true},
      {"7f2a1c000000-7f2a1c022000 r--p", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MapsReplacedFile(c.line), c.replaced) << c.line;
}

TEST(Stale, ServiceOfCgroup) {
  const struct {
    const char* text;
    const char* unit;
  } cases[] = {
      {"0::/system.slice/nginx.service\n", "nginx.service"},
      {"0::/system.slice/docker-1a2b.scope\n", ""},
      // A user's unit: its manager is the host's unit, not the system's D-Bus.
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/dbus.service\n", "user@1000.service"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/gpg-agent.service\n", "user@1000.service"},
      {"0::/user.slice/user-1000.slice/user@1000.service/init.scope\n", "user@1000.service"},
      // A unit inside a container: the container's unit on the host.
      {"0::/machine.slice/systemd-nspawn@web.service/payload/system.slice/nginx.service\n",
       "systemd-nspawn@web.service"},
      {"0::/machine.slice/machine-web.scope/payload/system.slice/nginx.service\n", ""},
      {"0::/system.slice/docker-0f3c9e.scope/system.slice/cron.service\n", ""},
      {"0::/system.slice/nginx.service/worker\n", "nginx.service"},
      // cgroup v1: systemd's named hierarchy; controllers are laid out otherwise.
      {"12:pids:/\n1:name=systemd:/system.slice/cron.service\n0::/system.slice/cron.service\n",
       "cron.service"},
      {"11:memory:/system.slice/other.service\n3:cpu,cpuacct:/\n"
       "1:name=systemd:/user.slice/user-1000.slice/user@1000.service/app.slice/dbus.service\n",
       "user@1000.service"},
      {"11:memory:/system.slice/other.service\n1:name=systemd:/user.slice/user-1000.slice/session-2.scope\n",
       ""},
      {"1:name=systemd:/\n0::/system.slice/cron.service/sub\n", "cron.service"},
      {"0::/init.scope\n", ""},
      {"0::/.service\n", ""},
      {"0::/.service/a.service\n", ""},
      {"0::/kubepods/burstable/pod7c1e/0f3c9e\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::stale::ServiceOfCgroup(c.text), c.unit) << c.text;
}

// A process of this machine that maps the kernel's pseudo files that need
// no privilege: io_setup's ring, shared anonymous memory, a memory file and
// a System V segment. Its maps show each with the mark and an inode, and
// none counts as a replaced file.
TEST(Stale, TheKernelsPseudoFilesOfARealProcessAreNotReplacedFiles) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    aio_context_t ring = 0;
    const bool aio = ::syscall(SYS_io_setup, 8, &ring) == 0;
    // Anonymous memory has no descriptor: -1, as mmap(2) asks.
    // cppcheck-suppress invalidFunctionArg
    void* anonymous = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    const bool shared = anonymous != MAP_FAILED;
    const int memfd = ::memfd_create("stale-test", 0);
    const bool mem = memfd >= 0 && ::ftruncate(memfd, 4096) == 0 &&
                     ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, memfd, 0) != MAP_FAILED;
    const int segment = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    const bool sysv = segment >= 0 && reinterpret_cast<std::intptr_t>(::shmat(segment, nullptr, 0)) != -1;
    if (segment >= 0) ::shmctl(segment, IPC_RMID, nullptr);
    const char made = aio && shared && mem && sysv ? 'y' : 'n';
    (void)!::write(ready[1], &made, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char made = 0;
  ASSERT_EQ(::read(ready[0], &made, 1), 1);
  ::close(ready[0]);
  const std::string maps_path = "/proc/" + std::to_string(child) + "/maps";
  const std::string maps = testsupport::ReadFile(maps_path);
  const util::Fd fd(::open(maps_path.c_str(), O_RDONLY | O_CLOEXEC));
  const bool replaced = fd.valid() && util::stale::ReadMapsFindsReplaced(fd.get());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(made, 'y');
  for (const char* name : {"/[aio] (deleted)", "/dev/zero (deleted)", "/memfd:stale-test (deleted)", "/SYSV"})
    EXPECT_NE(maps.find(name), std::string::npos) << name << " not in\n" << maps;
  EXPECT_FALSE(replaced) << maps;
}

// A process's maps are read only up to its first replaced file.
TEST(Stale, MapsAreReadOnlyToTheFirstReplacedFile) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string clean = "1000-2000 r--p 00000000 fd:01 5 /usr/lib/libc.so.6\n";
  const std::string replaced = "2000-3000 r--p 00000000 fd:01 6 /usr/lib/libssl.so.3 (deleted)\n";
  const std::string first = clean + replaced;
  ASSERT_EQ(::write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  // The pipe stays open for writing: a reader that goes on past the replaced
  // file waits for more and is ended by the alarm.
  const testsupport::Ended e = testsupport::RunToExit([&] {
    ::alarm(5);
    std::_Exit(util::stale::ReadMapsFindsReplaced(fds[0]) ? 0 : 1);
  });
  EXPECT_EQ(e.status, 0);
  ::close(fds[1]);
  ::close(fds[0]);

  // A line split between two reads is judged whole.
  ASSERT_EQ(::pipe(fds), 0);
  const std::string head = replaced.substr(0, 40);
  const std::string tail = replaced.substr(40);
  ASSERT_EQ(::write(fds[1], head.data(), head.size()), static_cast<ssize_t>(head.size()));
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::usleep(100 * 1000);
    (void)!::write(fds[1], tail.data(), tail.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  EXPECT_TRUE(util::stale::ReadMapsFindsReplaced(fds[0]));
  ::close(fds[0]);
  ::waitpid(writer, nullptr, 0);
}

// A /proc of made-up processes: maps, program link and cgroup of each.
class FakeProc : public ::testing::Test {
 protected:
  void Process(const std::string& pid, const std::string& maps, const std::string& exe, const char* cgroup) {
    const std::string dir = proc_ / pid;
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    testsupport::WriteFile(dir + "/maps", maps);
    if (!exe.empty()) {
      ASSERT_EQ(::symlink(exe.c_str(), (dir + "/exe").c_str()), 0);
    }
    if (cgroup != nullptr) testsupport::WriteFile(dir + "/cgroup", cgroup);
  }
  testsupport::TempDir proc_{"proc"};
};

const std::string kClean = "1000-2000 r-xp 00000000 fd:01 5 /usr/lib/libc.so.6\n";
const std::string kStaleLib = "2000-3000 r--p 00000000 fd:01 6 /usr/lib/libssl.so.3 (deleted)\n";

TEST_F(FakeProc, CountsProcessesOnReplacedFilesAndNamesTheirUnits) {
  Process("1", kClean, "/usr/lib/systemd/systemd", "0::/init.scope\n");
  Process("20", kClean + kStaleLib, "/usr/sbin/nginx", "0::/system.slice/nginx.service\n");
  Process("21", kStaleLib, "/usr/sbin/nginx", "0::/system.slice/nginx.service\n");
  Process("30", kClean, "/usr/sbin/cron (deleted)", "0::/system.slice/cron.service\n");
  Process("40", kStaleLib, "/usr/bin/bash", "0::/user.slice/user-0.slice/session-3.scope\n");
  Process("50", "", "", "0::/\n");  // a kernel thread: no maps, no program
  Process("60", "1000-2000 rw-s 00000000 00:01 9 /memfd:x (deleted)\n", "/memfd:runc (deleted)",
          "0::/a.service\n");
  Process("70", kStaleLib, "/usr/bin/x", nullptr);  // ended while looked at
  Process("80", kStaleLib, "/usr/local/sbin/kestrum-system-update", "0::/system.slice/ksu.service\n");
  Process("self", kStaleLib, "/x (deleted)", "0::/b.service\n");  // not a process id
  testsupport::WriteFile(proc_ / "90", "not a directory");
  const util::stale::Scan scan = util::stale::FindStaleProcesses(proc_.path(), {80});
  EXPECT_EQ(scan.processes, 4);
  EXPECT_EQ(scan.units, (std::vector<std::string>{"cron.service", "nginx.service"}));
}

TEST_F(FakeProc, NoProcFindsNothing) {
  const util::stale::Scan scan = util::stale::FindStaleProcesses(proc_ / "missing", {});
  EXPECT_EQ(scan.processes, 0);
  EXPECT_TRUE(scan.units.empty());
}

TEST(Stale, SelfAndDescendantsOfThisProcess) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::close(ready[0]);
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  const std::set<long> found = util::stale::SelfAndDescendants("/proc");
  EXPECT_EQ(found.count(::getpid()), 1u);
  EXPECT_EQ(found.count(child), 1u);
  EXPECT_EQ(found.size(), 3u);
  EXPECT_EQ(found.count(1), 0u);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  for (const long pid : found) {
    if (pid != ::getpid() && pid != child) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

}  // namespace
