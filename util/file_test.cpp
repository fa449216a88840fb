#include "util/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_to_exit.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;

TEST(ReadFile, ContentsOrTheSystemsReason) {
  EXPECT_EQ(util::ReadFile("/nonexistent/cert.pem").error(),
            "open /nonexistent/cert.pem: no such file or directory");
  EXPECT_EQ(util::ReadFile("/").error(), "read /: is a directory");
  EXPECT_EQ(util::ReadFile("/dev/null").value(), "");
  // Longer than one read, with bytes a text read could alter.
  const testsupport::TempDir dir("file");
  std::string text;
  for (int i = 0; i < 5000; ++i) text += std::string("a\0\r\n", 4);
  EXPECT_EQ(util::ReadFile(dir.Write("f", text)).value(), text);
}

TEST(ReadSmallFile, OnlyARegularFileWithinTheLimit) {
  TempDir dir("small");
  const std::string file = dir.Write("file", "12345");
  EXPECT_EQ(util::ReadSmallFile(file, 5), "12345");
  EXPECT_EQ(util::ReadSmallFile(file, 4), std::nullopt) << "over the limit";
  EXPECT_EQ(util::ReadSmallFile(dir.path(), 1 << 20), std::nullopt) << "a directory";
  EXPECT_EQ(util::ReadSmallFile(dir / "missing", 1 << 20), std::nullopt);
  // A FIFO without a writer would block an open for reading.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  EXPECT_EQ(util::ReadSmallFile(dir / "fifo", 1 << 20), std::nullopt);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(ReplaceFile, ReplacesTheFileWithMode0644WhateverTheUmask) {
  TempDir dir("replace");
  const std::string path = dir.Write("ksu.prom", "old\n");
  ::chmod(path.c_str(), 0600);
  const mode_t old = ::umask(077);
  const std::string reason = util::ReplaceFile(path, "new\n");
  ::umask(old);
  EXPECT_EQ(reason, "");
  EXPECT_EQ(testsupport::ReadFile(path), "new\n");
  EXPECT_EQ(ModeOf(path), S_IFREG | 0644);
  EXPECT_EQ(ModeOf(util::TempPathFor(path, ::getpid())), 0u) << "the temporary file is left";
}

TEST(ReplaceFile, TemporaryPathIsBesideTheFileAndHidden) {
  EXPECT_EQ(util::TempPathFor("/var/lib/prometheus/node-exporter/ksu.prom", 42),
            "/var/lib/prometheus/node-exporter/.ksu.prom.42.tmp");
  EXPECT_EQ(util::TempPathFor("ksu.prom", 7), ".ksu.prom.7.tmp");
}

TEST(ReplaceFile, NeverFollowsALinkAtTheTemporaryPath) {
  TempDir dir("replace");
  const std::string target = dir.Write("target", "precious\n");
  const std::string path = dir / "ksu.prom";
  const std::string temp = util::TempPathFor(path, ::getpid());
  ASSERT_EQ(::symlink(target.c_str(), temp.c_str()), 0);
  EXPECT_EQ(util::ReplaceFile(path, "new\n"), "");
  EXPECT_EQ(testsupport::ReadFile(target), "precious\n");
  EXPECT_EQ(testsupport::ReadFile(path), "new\n");
  EXPECT_EQ(ModeOf(path), S_IFREG | 0644);
}

TEST(ReplaceFile, FailuresNameThePathAndTheReasonAndLeaveNothing) {
  TempDir dir("replace");
  const std::string missing = dir / "no-such-dir/ksu.prom";
  EXPECT_EQ(util::ReplaceFile(missing, "x\n"),
            "open " + util::TempPathFor(missing, ::getpid()) + ": no such file or directory");
  ASSERT_EQ(::mkdir((dir / "ksu.prom").c_str(), 0755), 0);
  const std::string temp = util::TempPathFor(dir / "ksu.prom", ::getpid());
  EXPECT_EQ(util::ReplaceFile(dir / "ksu.prom", "x\n"),
            "rename " + temp + " to " + (dir / "ksu.prom") + ": is a directory");
  EXPECT_EQ(ModeOf(temp), 0u) << "the temporary file is left";
}

// Under strace: ReplaceFile of the file that KSU_TRACED_REPLACE names.
TEST(ReplaceFile, DISABLED_TracedReplace) {
  const char* path = std::getenv("KSU_TRACED_REPLACE");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(util::ReplaceFile(path, "new\n"), "");
}

// The system calls of one ReplaceFile, in order, as strace wrote them (one
// "NAME(ARGS) = RESULT" a line, each for the traced files only).
std::vector<std::string> TracedCalls(const std::string& trace) {
  std::vector<std::string> calls;
  static const std::regex call(R"(^(?:\d+ +)?(\w+\(.*\)) += (-?\d+).*$)");
  std::istringstream in(trace);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, call)) calls.push_back(m[1].str() + " = " + m[2].str());
  }
  return calls;
}

TEST(ReplaceFile, FlushesTheNewFileBeforeTheRenameAndTheDirectoryAfter) {
  // After a power cut the file is the old one or the new one, never empty:
  // the new file's data are on the disk before the rename, the rename is on
  // the disk once its directory is.
  if (std::system("command -v strace >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no strace here (scripts/bootstrap installs it; the Debian 11 root has none)";
  }
  TempDir dir("replace");
  const std::string path = dir.Write("ksu.prom", "old\n");
  const std::string trace = dir / "trace";
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // LeakSanitizer cannot run under a tracer: the sanitized build's traced
  // child goes without it.
  const std::string command =
      "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" KSU_TRACED_REPLACE='" + path +
      "' strace -f -qq -o '" + trace + "' -e trace=openat,fsync,rename,renameat,renameat2,close '" +
      std::string(self) +
      "' --gtest_also_run_disabled_tests --gtest_filter=ReplaceFile.DISABLED_TracedReplace"
      " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_EQ(testsupport::ReadFile(path), "new\n");
  const std::vector<std::string> calls = TracedCalls(testsupport::ReadFile(trace));
  // The calls from the temporary file's open to the directory's close.
  std::vector<std::string> ours;
  std::string temp_fd, dir_fd;
  for (const std::string& c : calls) {
    if (temp_fd.empty() && c.rfind("openat(AT_FDCWD, \"" + (dir / ".ksu.prom."), 0) == 0) {
      temp_fd = c.substr(c.rfind(' ') + 1);
      ours.emplace_back("open temp");
    } else if (!temp_fd.empty() && c == "fsync(" + temp_fd + ") = 0" && dir_fd.empty()) {
      ours.emplace_back("fsync temp");
    } else if (!temp_fd.empty() && c.rfind("rename", 0) == 0 &&
               c.find("\"" + path + "\") = 0") != std::string::npos) {
      ours.emplace_back("rename");
    } else if (!ours.empty() && ours.back() == "rename" &&
               c.rfind("openat(AT_FDCWD, \"" + dir.path() + "\"", 0) == 0) {
      dir_fd = c.substr(c.rfind(' ') + 1);
      ours.emplace_back("open dir");
    } else if (!dir_fd.empty() && c == "fsync(" + dir_fd + ") = 0") {
      ours.emplace_back("fsync dir");
    }
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"open temp", "fsync temp", "rename", "open dir", "fsync dir"}))
      << testsupport::ReadFile(trace);
}

TEST(LockFile, TakenOnceAtATimeAndMadeWhenMissing) {
  TempDir dir("lock");
  const std::string path = dir / "run.lock";
  const mode_t old = ::umask(077);
  util::FileLock first = util::LockFile(path);
  ::umask(old);
  ASSERT_EQ(first.state, util::LockState::kTaken) << first.reason;
  EXPECT_EQ(ModeOf(path), S_IFREG | 0600) << "another user could open it and hold the lock";
  EXPECT_NE(::fcntl(first.fd.get(), F_GETFD) & FD_CLOEXEC, 0) << "a package manager would inherit it";
  // Another open of the file, in this process as in another, finds it held.
  util::FileLock second = util::LockFile(path);
  EXPECT_EQ(second.state, util::LockState::kHeld);
  EXPECT_FALSE(second.fd.valid());
  EXPECT_EQ(second.reason, "");
  // A process that dies (or closes it) releases it.
  first.fd.Reset();
  EXPECT_EQ(util::LockFile(path).state, util::LockState::kTaken);
  // An existing file of another mode (as an earlier version made it) is the owner's alone again.
  for (const mode_t mode : {0644, 0666, 0000, 04600}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(util::LockFile(path).state, util::LockState::kTaken) << std::oct << mode;
    EXPECT_EQ(ModeOf(path), S_IFREG | 0600) << std::oct << mode;
  }
}

// What is not a regular file of the process's own user is not used as the
// lock, and nothing there blocks the run.
TEST(LockFile, OnlyTheOwnersRegularFile) {
  TempDir dir("lock");
  const std::string fifo = dir / "fifo.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string directory = dir / "dir.lock";
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  struct Case {
    std::string path, reason;
  };
  std::vector<Case> cases = {{fifo, fifo + " is not a regular file"},
                             {directory, directory + " is not a regular file"},
                             {"/dev/null", "/dev/null is not a regular file"}};
  const std::string foreign = dir.Write("foreign.lock", "");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(foreign.c_str(), 0644), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 1000, 1000), 0);
    cases.push_back({foreign, foreign + " is owned by another user (uid 1000)"});
  }
  for (const Case& c : cases) {
    const struct stat before = StatOf(c.path);
    const util::FileLock lock = util::LockFile(c.path);
    EXPECT_EQ(lock.state, util::LockState::kFailed) << c.path;
    EXPECT_FALSE(lock.fd.valid()) << c.path;
    EXPECT_EQ(lock.reason, c.reason);
    const struct stat after = StatOf(c.path);
    EXPECT_EQ(after.st_mode, before.st_mode) << c.path << ": changed although it is not used";
    EXPECT_EQ(after.st_uid, before.st_uid) << c.path;
  }
}

TEST(LockFile, ALinkIsNotFollowedAndFailuresSayWhy) {
  TempDir dir("lock");
  const std::string target = dir.Write("target", "precious\n");
  const std::string link = dir / "run.lock";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const util::FileLock linked = util::LockFile(link);
  EXPECT_EQ(linked.state, util::LockState::kFailed);
  EXPECT_EQ(linked.reason, "open " + link + ": too many levels of symbolic links");
  EXPECT_EQ(testsupport::ReadFile(target), "precious\n");
  const std::string missing = dir / "no-such-dir/run.lock";
  const util::FileLock failed = util::LockFile(missing);
  EXPECT_EQ(failed.state, util::LockState::kFailed);
  EXPECT_EQ(failed.reason, "open " + missing + ": no such file or directory");
}

}  // namespace
