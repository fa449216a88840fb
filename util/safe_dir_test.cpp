#include "util/safe_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;

constexpr uid_t kUser = 1000;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Text(const std::string& path) {
  std::string out;
  char buf[4096];
  const util::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  for (ssize_t n; fd.valid() && (n = ::read(fd.get(), buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

// A tree of directories owned by root or by another user, with links in
// them: what each kind of directory lets the walk follow. Making files of
// another user takes root.
class SafeDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: directories of another user";
    Dir("real", 0755);
    Dir("real/sub", 0755);
    Dir("root", 0755);             // root's, 0755: its links are followed
    Dir("open", 0775);             // root's, but its group may write
    Dir("user", 0755, kUser);      // another user's
    Dir("user/own", 0755, kUser);  // a real directory below it
    Dir("user/own/deeper", 0755);  // root's, below the user's
    Dir("cron.d", 0755);           // where an attacker wants root to write
    Link("root/abs", dir_.path() + "/real");
    Link("root/rel", "../real");
    Link("root/chain", "abs/sub");  // a link to a path through a link
    Link("root/to-user-link", "../user/evil");
    Link("root/loop", "loop");
    Link("root/dangling", "../nowhere");
    Link("open/evil", "../cron.d");
    Link("user/evil", "../cron.d");
    Link("user/own/evil", "../../cron.d");
    ASSERT_EQ(::symlink("../cron.d", (dir_ / "user/mine").c_str()), 0);
    ASSERT_EQ(::lchown((dir_ / "user/mine").c_str(), kUser, kUser), 0);  // the user's own link
    dir_.Write("real/file", "a file\n");
  }

  void Dir(const std::string& name, mode_t mode, uid_t uid = 0) {
    ASSERT_EQ(::mkdir((dir_ / name).c_str(), mode), 0) << name;
    ASSERT_EQ(::chmod((dir_ / name).c_str(), mode), 0) << name;  // whatever the umask
    ASSERT_EQ(::chown((dir_ / name).c_str(), uid, uid), 0) << name;
  }
  void Link(const std::string& name, const std::string& target) {
    ASSERT_EQ(::symlink(target.c_str(), (dir_ / name).c_str()), 0) << name;
  }
  std::string P(const std::string& name) const { return dir_ / name; }

  TempDir dir_{"safedir"};
};

TEST_F(SafeDirectory, FollowsOnlyLinksThatNoOtherUserCouldHavePut) {
  struct Case {
    std::string path;
    std::string lands;  // the directory opened; empty: refused with `error`
    std::string error;
  } cases[] = {
      {P("real/sub"), P("real/sub"), ""},
      {P("root/abs"), P("real"), ""},
      {P("root/rel"), P("real"), ""},
      {P("root/chain"), P("real/sub"), ""},
      {P("root/abs/sub/.."), P("real"), ""},  // ".." of where the link led, as the kernel takes it
      {P("root//./abs/"), P("real"), ""},
      {P("user/own/deeper"), P("user/own/deeper"),
       ""},  // no link on the way: another user's directory is passed
      {P("user/evil"), "",
       P("user/evil") + " is a symbolic link, and " + P("user") + " is not owned by root"},
      {P("user/mine"), "",
       P("user/mine") + " is a symbolic link, and " + P("user") + " is not owned by root"},
      {P("user/own/evil/"), "",
       P("user/own/evil") + " is a symbolic link, and " + P("user/own") + " is not owned by root"},
      {P("open/evil"), "",
       P("open/evil") + " is a symbolic link, and " + P("open") + " is writable by group or others"},
      // Root's link to another user's link: the second one is not followed.
      {P("root/to-user-link"), "",
       P("user/evil") + " is a symbolic link, and " + P("user") + " is not owned by root"},
      {P("root/loop"), "", "open " + P("root/loop") + ": too many levels of symbolic links"},
      {P("root/dangling"), "", "open " + P("nowhere") + ": no such file or directory"},
      {P("real/file"), "", P("real/file") + " is not a directory"},
      {P("missing/sub"), "", "open " + P("missing") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    util::Result<util::Fd> dir = util::OpenSafeDirectory(c.path);
    if (c.lands.empty()) {
      ASSERT_FALSE(dir.ok()) << c.path;
      EXPECT_EQ(dir.error(), c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(dir.ok()) << c.path << ": " << dir.error();
    struct stat got {
    }, want{};
    ASSERT_EQ(::fstat(dir.value().get(), &got), 0);
    ASSERT_EQ(::stat(c.lands.c_str(), &want), 0);
    EXPECT_TRUE(got.st_dev == want.st_dev && got.st_ino == want.st_ino)
        << c.path << " did not open " << c.lands;
  }
}

// The run's metrics file, as the owner of its parent directory would have
// it: the directory swapped for a link to /etc/cron.d writes nothing there.
TEST_F(SafeDirectory, WritesAndReadsGoOnlyWhereTheWalkLeads) {
  EXPECT_EQ(util::ReplaceFileSafely(P("root/abs/new.prom"), "new\n"), "");
  EXPECT_EQ(Text(P("real/new.prom")), "new\n");
  EXPECT_EQ(util::ReadSmallFileSafely(P("root/rel/new.prom"), 100), "new\n");

  const std::string refused =
      P("user/evil") + " is a symbolic link, and " + P("user") + " is not owned by root";
  EXPECT_EQ(util::ReplaceFileSafely(P("user/evil/x.prom"), "* * * * * root evil\n"), refused);
  dir_.Write("cron.d/x.prom", "the attacker's\n");
  EXPECT_EQ(util::ReadSmallFileSafely(P("user/evil/x.prom"), 100), std::nullopt);
  EXPECT_EQ(Text(P("cron.d/x.prom")), "the attacker's\n");
  EXPECT_FALSE(Exists(P("cron.d/.x.prom." + std::to_string(::getpid()) + ".tmp")));
}

// In the directory itself (another user's), the file's name is read
// without following a link and without opening what is not a regular file;
// the write replaces the name, never the link's target.
TEST_F(SafeDirectory, TheFileItselfIsReadOnlyWhenItIsARegularFile) {
  const std::string target = dir_.Write("cron.d/target", "precious\n");
  const std::string fifo = P("cron.d/fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(P("user/own/fifo.prom").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(target.c_str(), P("user/own/file.prom").c_str()), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), P("user/own/tofifo.prom").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", P("user/own/zero.prom").c_str()), 0);
  // Every open of these is seen.
  const util::Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  for (const std::string& path : {target, fifo, P("user/own/fifo.prom"), std::string("/dev/zero")})
    ASSERT_GE(::inotify_add_watch(watch.get(), path.c_str(), IN_OPEN), 0) << path;

  for (const char* name : {"file.prom", "tofifo.prom", "zero.prom", "fifo.prom"})
    EXPECT_EQ(util::ReadSmallFileSafely(P("user/own/") + name, 1 << 16), std::nullopt) << name;
  char events[4096];
  const ssize_t n = ::read(watch.get(), events, sizeof events);
  const int err = errno;
  EXPECT_TRUE(n < 0 && err == EAGAIN)
      << n << " bytes of open events: a link's target, a FIFO or a device was opened";

  EXPECT_EQ(util::ReplaceFileSafely(P("user/own/file.prom"), "new\n"), "");
  EXPECT_EQ(Text(P("user/own/file.prom")), "new\n");
  EXPECT_EQ(Text(target), "precious\n");
}

TEST(SafeDirectoryPaths, RelativePathsAndTheRoot) {
  const TempDir dir("safedir");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  EXPECT_EQ(util::ReplaceFileSafely("here.prom", "here\n"), "");
  EXPECT_EQ(util::ReadSmallFileSafely("./here.prom", 100), "here\n");
  EXPECT_EQ(util::ReplaceFileSafely("missing/x.prom", ""), "open ./missing: no such file or directory");
  EXPECT_EQ(util::ReplaceFileSafely("missing/", ""), "open missing/: is a directory");
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_TRUE(util::OpenSafeDirectory("/").ok());
}

}  // namespace
