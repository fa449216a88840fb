#include "util/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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

// The durable replace has the plain one's contract: a whole new file of
// mode 0644, a link at the temporary path not followed, failures named.
TEST(ReplaceFileDurably, ReplacesAsReplaceFileDoes) {
  TempDir dir("durable");
  const std::string path = dir.Write("reboot", "old\n");
  const std::string temp = util::TempPathFor(path, ::getpid());
  const std::string target = dir.Write("target", "precious\n");
  ASSERT_EQ(::symlink(target.c_str(), temp.c_str()), 0);
  const mode_t old = ::umask(077);
  EXPECT_EQ(util::ReplaceFileDurably(path, "new\n"), "");
  ::umask(old);
  EXPECT_EQ(testsupport::ReadFile(path), "new\n");
  EXPECT_EQ(testsupport::ReadFile(target), "precious\n");
  EXPECT_EQ(ModeOf(path), S_IFREG | 0644);
  EXPECT_EQ(ModeOf(temp), 0u) << "the temporary file is left";
  const std::string missing = dir / "no-such-dir/reboot";
  EXPECT_EQ(util::ReplaceFileDurably(missing, "x\n"),
            "open " + util::TempPathFor(missing, ::getpid()) + ": no such file or directory");
}

}  // namespace
