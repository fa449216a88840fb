/*
 * Tests the lock probes against real processes and temporary files. LiveProcess starts a named
 * process; given a path, it starts one that holds the write lock on that path, as the expected
 * pids show. Each case removes the lock file first, so no state carries over.
 * WaitForPackageManager runs inside RunToExit, whose stdout and log lines are compared, with a
 * pause callback that counts or acts instead of sleeping, so the whole 600-second bound passes at
 * once. A forked child holds an open file description lock to produce the -1 holder.
 */
#include "pkg/pkglock/pkglock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/live_process.h"
#include "tests/support/run_to_exit.h"
#include "tests/support/temp_dir.h"
#include "util/fd.h"

namespace {

using pkglock::Kind;
using pkglock::Lock;
using testsupport::LiveProcess;
using testsupport::TempDir;

// Uses lstat, so a link left at the path counts as existing without being followed. It shows below
// that FcntlHolder never creates the file.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(FcntlHolder, OnlyAnotherProcessesWriteLockCounts) {
  TempDir dir("pkglock");
  const std::string path = dir / "lock-frontend";
  enum class Setup { kMissing, kUnlocked, kOtherHolds, kOtherHeldAndEnded, kWeHold };
  const struct {
    const char* name;
    Setup setup;
    bool held;
  } cases[] = {
      {"a missing file is not held, and is not made", Setup::kMissing, false},
      {"a file nobody locks", Setup::kUnlocked, false},
      {"another process's write lock", Setup::kOtherHolds, true},
      {"the lock of a process that has ended", Setup::kOtherHeldAndEnded, false},
      {"our own lock does not count", Setup::kWeHold, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    // Declared inside the loop, so each case starts with no holder process and no descriptor of
    // ours.
    std::optional<LiveProcess> holder;
    util::Fd own;
    switch (c.setup) {
      case Setup::kMissing:
        break;
      case Setup::kUnlocked:
        dir.Write("lock-frontend", "");
        break;
      case Setup::kOtherHolds:
        holder.emplace("apt-get", path);
        break;
      case Setup::kOtherHeldAndEnded:
        holder.emplace("apt-get", path);
        // The holder took the lock and then ended. fcntl locks go with their process, so the file
        // stays but nobody holds it.
        holder->Stop();
        break;
      case Setup::kWeHold: {
        // A write lock held by this very process. F_GETLK reports only locks that conflict with
        // the caller, and a process's own lock never conflicts.
        own = util::Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640));
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // l_len is left 0 by the value-initialization, which covers the whole file.
        ASSERT_EQ(::fcntl(own.get(), F_SETLK, &lock), 0);
        break;
      }
    }
    const std::optional<long> got = pkglock::FcntlHolder(path);
    if (c.held) {
      ASSERT_TRUE(got.has_value());
      // The pid reported is the holder process's own.
      EXPECT_EQ(*got, static_cast<long>(holder->Pid()));
    } else {
      // The streamed *got is evaluated only when the expectation fails, which is exactly when got
      // has a value.
      EXPECT_FALSE(got.has_value()) << *got;
    }
    // FcntlHolder opens without O_CREAT, so only the missing case ends with no file.
    EXPECT_EQ(Exists(path), c.setup != Setup::kMissing);
  }
}

TEST(PidFileHolder, OnlyALiveOtherProcessCounts) {
  TempDir dir("pkglock");
  const std::string path = dir / "rpmdb_lock.pid";
  // A live process other than this one; its pid is what the held cases write into the file.
  const LiveProcess dnf("dnf");
  const std::string live = std::to_string(dnf.Pid());
  // A proc directory of its own that has no process at all.
  ::mkdir((dir / "proc").c_str(), 0755);
  // The proc directory under dir is left empty, so <dir>/proc/<pid> never exists there and even a
  // live pid is not found. A trailing line end reads as the same number. "dnf\n" holds no number.
  // DeadPid gives a pid that no running process has.
  const struct {
    const char* name;
    std::optional<std::string> text;  // none: no file
    std::string proc;
    bool held;
  } cases[] = {
      {"a live process", live, "/proc", true},
      {"a live process, with a line end", live + "\n", "/proc", true},
      {"no file", std::nullopt, "/proc", false},
      {"an empty file", "", "/proc", false},
      {"no number", "dnf\n", "/proc", false},
      {"a process that has ended", std::to_string(testsupport::DeadPid()), "/proc", false},
      {"this process", std::to_string(::getpid()), "/proc", false},
      {"a process that the proc directory does not show", live, dir / "proc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    // With no text, the file stays absent after the unlink above.
    if (c.text) dir.Write("rpmdb_lock.pid", *c.text);
    const std::optional<long> got = pkglock::PidFileHolder(path, c.proc);
    if (c.held) {
      EXPECT_EQ(got, std::optional<long>(dnf.Pid()));
    } else {
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
  // A directory in its place is no pid file.
  ::mkdir((dir / "yum.pid").c_str(), 0755);
  // A directory at the path reads as no pid file, so there is no holder.
  EXPECT_FALSE(pkglock::PidFileHolder(dir / "yum.pid", "/proc").has_value());
}

TEST(FindHolder, TheFirstHeldLockAndItsHoldersName) {
  TempDir dir("pkglock");
  // apt-get holds the write lock on lists-lock; dnf-automatic only supplies a pid and a name.
  const LiveProcess apt("apt-get", dir / "lists-lock");
  const LiveProcess dnf("dnf-automatic");
  dir.Write("download_lock.pid", std::to_string(dnf.Pid()));
  // yum.pid holds only a line end, so it gives no number and no holder.
  dir.Write("yum.pid", "\n");
  // Order matters here. yum.pid has no number and lock-frontend does not exist, so the first held
  // lock is download_lock.pid, even though lists-lock, later in the list, is held too.
  const std::vector<Lock> locks = {{Kind::kPidFile, dir / "yum.pid"},
                                   {Kind::kFcntl, dir / "lock-frontend"},
                                   {Kind::kPidFile, dir / "download_lock.pid"},
                                   {Kind::kFcntl, dir / "lists-lock"}};

  std::optional<pkglock::Holder> got = pkglock::FindHolder(locks, "/proc");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->pid, dnf.Pid());
  EXPECT_EQ(got->command, "dnf-automatic");  // /proc/PID/comm keeps 15 bytes of the name

  // Alone, the fcntl lock reports the apt-get process that holds it.
  got = pkglock::FindHolder({locks[3]}, "/proc");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->pid, apt.Pid());
  EXPECT_EQ(got->command, "apt-get");

  // A holder whose name cannot be read.
  const std::string proc = dir / "proc";
  ::mkdir(proc.c_str(), 0755);
  ::mkdir((proc + "/" + std::to_string(dnf.Pid())).c_str(), 0755);
  // The fake proc has a directory for dnf's pid, so PidFileHolder's stat succeeds and the lock
  // counts as held. The name cannot be read there, so the command falls back to "unknown".
  got = pkglock::FindHolder({locks[2]}, proc);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->command, "unknown");

  // Neither of the first two locks is held, and an empty list has no holder at all.
  EXPECT_FALSE(pkglock::FindHolder({locks[0], locks[1]}, "/proc").has_value());
  EXPECT_FALSE(pkglock::FindHolder({}, "/proc").has_value());
}

TEST(WaitForPackageManager, WaitsWhileALockIsHeldUpTo600Seconds) {
  TempDir dir("pkglock");
  const LiveProcess dnf("dnf");
  const std::string pid_file = dir / "rpmdb_lock.pid";
  // The fcntl lock's file is never created, so the pid file alone decides whether anything is
  // held.
  const std::vector<Lock> locks = {{Kind::kFcntl, dir / "lock"}, {Kind::kPidFile, pid_file}};
  const std::string busy =
      "Package manager is busy (process " + std::to_string(dnf.Pid()) + ", dnf), waiting up to 600 seconds";
  const std::string still =
      "Package manager is still busy (process " + std::to_string(dnf.Pid()) + ", dnf), giving up";
  const struct {
    const char* name;
    bool held;
    // The count is incremented before it is compared, so it is never 0 there; 0 therefore keeps
    // the file until the end.
    int released_after;  // pauses; 0: never
    bool ends_in_time;
    std::vector<std::string> log;
    // Looks come at 600, 595, ... 0 seconds left: 121 looks with 120 pauses between them. A
    // release after the 120th pause is seen by the last look, and a lock still held there gives up
    // after the same 120 pauses.
    int pauses;
  } cases[] = {
      {"nothing held: no line, no pause", false, 0, true, {}, 0},
      {"released after three pauses", true, 3, true, {busy}, 3},
      {"released at the last look", true, 120, true, {busy}, 120},
      {"still held at the last look", true, 0, false, {busy, still}, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(pid_file.c_str());
    // The file names the live dnf process, so the very first look finds the manager busy.
    if (c.held) dir.Write("rpmdb_lock.pid", std::to_string(dnf.Pid()) + "\n");
    const testsupport::Ended ended = testsupport::RunToExit([&] {
      int pauses = 0;
      const bool in_time = pkglock::WaitForPackageManager(locks, [&](int seconds) {
        // Any pause other than 5 seconds exits with code 3, which makes the status check below
        // fail.
        if (seconds != 5) ::_exit(3);
        // Removing the pid file is the release; the look after this pause finds nothing held.
        if (++pauses == c.released_after) ::unlink(pid_file.c_str());
      });
      // The result and the pause count go to stdout as one string, compared below apart from the
      // log lines.
      std::printf("%s %d", in_time ? "in time" : "given up", pauses);
    });
    EXPECT_EQ(ended.status, testsupport::kReturned);
    EXPECT_EQ(ended.out, std::string(c.ends_in_time ? "in time " : "given up ") + std::to_string(c.pauses));
    EXPECT_EQ(testsupport::Messages(ended.err), c.log);
  }
}

// dnf reads its pid files with Python's int(): an empty file is free, any
// other text without one number makes dnf refuse to run.
TEST(IsMalformedPidText, WhatDnfCannotReadAsANumber) {
  // A sign before the digits is accepted and surrounding blanks are ignored. Blanks alone, hex,
  // inner blanks or a lone sign are malformed. Empty text is not malformed.
  const struct {
    const char* text;
    bool malformed;
  } cases[] = {
      {"", false},    {"4242", false}, {"4242\n", false}, {" 12 \n", false}, {"-1", false},  {"+7", false},
      {"12ab", true}, {"dnf\n", true}, {"\n", true},      {"1 2", true},     {"0x10", true}, {"-", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pkglock::IsMalformedPidText(c.text), c.malformed) << '"' << c.text << '"';
}

TEST(MalformedPidFiles, OnlyThoseOfAToolThatRefusesThem) {
  TempDir dir("pkglock");
  dir.Write("rpmdb_lock.pid", "12ab");
  dir.Write("metadata_lock.pid", "");
  dir.Write("download_lock.pid", "4242\n");
  dir.Write("yum.pid", "12ab");
  dir.Write("lock", "12ab");
  // Only rpmdb_lock.pid is both marked and malformed. yum.pid is unmarked, the empty file counts
  // as free, 4242 is a number, the missing file reads as nothing, and the fcntl lock is skipped
  // despite its mark.
  const std::vector<Lock> locks = {{Kind::kPidFile, dir / "yum.pid"},
                                   {Kind::kPidFile, dir / "rpmdb_lock.pid", true},
                                   {Kind::kPidFile, dir / "metadata_lock.pid", true},
                                   {Kind::kPidFile, dir / "download_lock.pid", true},
                                   {Kind::kPidFile, dir / "missing.pid", true},
                                   {Kind::kFcntl, dir / "lock", true}};
  EXPECT_EQ(pkglock::MalformedPidFiles(locks), std::vector<std::string>{dir / "rpmdb_lock.pid"});
  // dnf's own files are marked.
  std::vector<std::string> marked;
  // Every RedHatLocks entry is marked except yum.pid.
  for (const Lock& lock : pkglock::RedHatLocks()) {
    if (lock.malformed_stops_tool) marked.push_back(lock.path);
  }
  EXPECT_EQ(marked,
            (std::vector<std::string>{"/var/lib/dnf/rpmdb_lock.pid", "/var/cache/dnf/metadata_lock.pid",
                                      "/var/cache/dnf/download_lock.pid"}));
}

// A malformed dnf pid file is named once, however long the wait.
TEST(WaitForPackageManager, NamesAMalformedPidFileOnce) {
  TempDir dir("pkglock");
  // apt-get holds the fcntl lock throughout, so the wait runs all 121 looks and gives up.
  const LiveProcess apt("apt-get", dir / "lock");
  dir.Write("metadata_lock.pid", "12ab");
  const std::vector<Lock> locks = {{Kind::kPidFile, dir / "metadata_lock.pid", true},
                                   {Kind::kFcntl, dir / "lock"}};
  const testsupport::Ended ended = testsupport::RunToExit([&] {
    int pauses = 0;
    // The pause only counts, so no real time passes.
    pkglock::WaitForPackageManager(locks, [&](int) { ++pauses; });
  });
  EXPECT_EQ(ended.status, testsupport::kReturned);
  const std::vector<std::string> log = testsupport::Messages(ended.err);
  // One line for the malformed file, then the busy line and the giving-up line. The malformed line
  // is not repeated at each look.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "Lock file " + (dir / "metadata_lock.pid") +
                        " holds no process id, dnf refuses to run until it is removed");
}

// An open file description lock: held, its holder unknown to fcntl (-1).
TEST(WaitForPackageManager, AnOpenFileDescriptionLockIsWaitedForAndSaidSo) {
  TempDir dir("pkglock");
  const std::string path = dir / "lock-frontend";
  const struct {
    const char* name;
    bool released;
    std::vector<std::string> log;
  } cases[] = {
      {"released",
       true,
       {"Package manager is busy (an open file description lock), waiting up to 600 seconds"}},
      {"still held",
       false,
       {"Package manager is busy (an open file description lock), waiting up to 600 seconds",
        "Package manager is still busy (an open file description lock), giving up"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pipe tells the parent that the child's lock is in place before any probe, and whether
    // taking it worked.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child takes the lock and then waits in ::pause until it is killed.
    const pid_t holder = ::fork();
    if (holder == 0) {
      ::close(ready[0]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      // Sends 'y' only when both the open and the open file description lock succeeded.
      const char ok = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    // Blocks until the child reports, so the probe below cannot run before the lock is taken.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, 'y');
    // F_GETLK on an open file description lock reports pid -1.
    ASSERT_EQ(pkglock::FcntlHolder(path), std::optional<long>(-1));
    const testsupport::Ended ended = testsupport::RunToExit([&] {
      pkglock::WaitForPackageManager({{Kind::kFcntl, path}}, [&](int) {
        // In the still-held case the pause does nothing, so the lock outlasts all 121 looks.
        if (!c.released) return;
        // The lock goes with the holder's end, a moment after the signal.
        ::kill(holder, SIGKILL);
        // Polls up to 500 times at 10 ms each, at most 5 seconds, until no holder is reported, so
        // the wait's next look sees the lock gone.
        for (int i = 0; i < 500 && pkglock::FcntlHolder(path); ++i) ::usleep(10 * 1000);
      });
    });
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // The holder was killed and reaped just above whichever case ran, so the next case starts with
    // no lock on the file. Released yields only the busy line; still held adds the giving-up line,
    // both worded for an unnamed holder.
    EXPECT_EQ(ended.status, testsupport::kReturned);
    EXPECT_EQ(testsupport::Messages(ended.err), c.log);
  }
}

}  // namespace
