#include "pkg/disk/disk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/saved_env.h"
#include "tests/support/temp_dir.h"

namespace {

using disk::Partition;

std::string Describe(const std::vector<Partition>& list) {
  std::string s;
  for (const auto& p : list) s += "[" + p.device + "|" + p.mountpoint + "|" + p.fstype + "|" + p.opts + "]";
  return s;
}

// A proc directory of its own, with the files a case writes into it.
class ProcDir : public testsupport::TempDir {
 public:
  ProcDir() : TempDir("disk") { ::mkdir((*this / "1").c_str(), 0755); }
};

const char kFilesystems[] =
    "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\n\text3\n\text4\nnodev\tzfs\n\txfs\nnodev\toverlay\n\tbtrfs\n";

TEST(ListPartitions, TablesOfMountinfoMountsAndFilesystems) {
  const struct {
    const char* name;
    std::optional<std::string> mountinfo, mounts, filesystems;
    std::vector<Partition> want;
    std::string error;  // with "<proc>" for the case's directory
  } cases[] = {
      {"device-backed mounts in table order",
       "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
       "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
       "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
       "40 27 0:30 / /run rw,nosuid - tmpfs tmpfs rw\n"
       "41 27 259:1 / /boot rw shared:7 master:2 - xfs /dev/vda1 rw\n",
       std::nullopt,
       kFilesystems,
       {{"/dev/root", "/mnt2", "ext3", "rw,noatime"},
        {"/dev/vda", "/", "ext4", "rw,relatime"},
        {"/dev/vda1", "/boot", "xfs", "rw"}},
       ""},
      {"escaped blanks, tabs and backslashes are decoded",
       "37 35 98:1 / /mnt/a\\040b rw - ext4 /dev/sd\\040a rw\n"
       "38 35 98:2 / /t\\011x\\134y\\012z rw - ext4 /dev/sdb rw\n"
       "39 35 98:3 / /not\\08octal\\ rw - ext4 /dev/sdc rw\n",
       std::nullopt,
       kFilesystems,
       {{"/dev/sd a", "/mnt/a b", "ext4", "rw"},
        {"/dev/sdb", "/t\tx\\y\nz", "ext4", "rw"},
        {"/dev/sdc", "/not\\08octal\\", "ext4", "rw"}},
       ""},
      {"a source of none is left out, whatever the type",
       "30 1 8:1 / / rw - ext4 none rw\n31 1 8:2 / /data rw - ext4 /dev/sdb rw\n",
       std::nullopt,
       kFilesystems,
       {{"/dev/sdb", "/data", "ext4", "rw"}},
       ""},
      {"a root of a nodev type is not listed; zfs counts as device-backed",
       "30 1 0:40 / / rw - overlay overlay rw,lowerdir=/a\n"
       "31 30 0:41 / /tank rw - zfs tank/data rw\n"
       "32 30 0:42 / /x rw - fuse.sshfs host:/x rw\n",
       std::nullopt,
       kFilesystems,
       {{"tank/data", "/tank", "zfs", "rw"}},
       ""},
      {"zfs counts even when the kernel does not list it",
       "31 30 0:41 / /tank rw - zfs tank rw\n",
       std::nullopt,
       "nodev\tproc\n",
       {{"tank", "/tank", "zfs", "rw"}},
       ""},
      {"types are trimmed; blank lines of filesystems are ignored",
       "31 30 8:1 / /a rw - ext4 /dev/a rw\n32 30 8:2 / /b rw - xfs /dev/b rw\n",
       std::nullopt,
       "\n  ext4 \t\nnodevxfs\n",
       {{"/dev/a", "/a", "ext4", "rw"}},
       ""},
      {"no optional fields, several optional fields",
       "1 0 8:1 / / rw - ext4 /dev/a rw\n2 1 8:2 / /b rw shared:1 master:2 propagate_from:3 unbindable - "
       "ext4 "
       "/dev/b rw\n",
       std::nullopt,
       kFilesystems,
       {{"/dev/a", "/", "ext4", "rw"}, {"/dev/b", "/b", "ext4", "rw"}},
       ""},
      {"an empty table", "", std::nullopt, kFilesystems, {}, ""},
      {"mounts is read when mountinfo is missing",
       std::nullopt,
       "/dev/vda / ext4 rw,relatime 0 0\nproc /proc proc rw 0 0\nnone /a\\040b ext4 rw 0 0\n"
       "/dev/vdb /a\\040b ext4 ro 0 0\n",
       kFilesystems,
       {{"/dev/vda", "/", "ext4", "rw,relatime"}, {"/dev/vdb", "/a b", "ext4", "ro"}},
       ""},
      {"mountinfo wins over mounts",
       "1 0 8:1 / /info rw - ext4 /dev/a rw\n",
       "/dev/b /mounts ext4 rw 0 0\n",
       kFilesystems,
       {{"/dev/a", "/info", "ext4", "rw"}},
       ""},
      {"a malformed mountinfo line",
       "1 0 8:1 / / rw - ext4 /dev/a rw\ngarbage line\n",
       std::nullopt,
       kFilesystems,
       {},
       "cannot parse line 2 of <proc>/1/mountinfo: \"garbage line\""},
      {"mountinfo without the separator",
       "1 0 8:1 / / rw shared:1 ext4 /dev/a rw\n",
       std::nullopt,
       kFilesystems,
       {},
       "cannot parse line 1 of <proc>/1/mountinfo: \"1 0 8:1 / / rw shared:1 ext4 /dev/a rw\""},
      {"mountinfo with a short tail",
       "1 0 8:1 / / rw - ext4 /dev/a\n",
       std::nullopt,
       kFilesystems,
       {},
       "cannot parse line 1 of <proc>/1/mountinfo: \"1 0 8:1 / / rw - ext4 /dev/a\""},
      {"mountinfo with a bad device number",
       "1 0 8-1 / / rw - ext4 /dev/a rw\n",
       std::nullopt,
       kFilesystems,
       {},
       "cannot parse line 1 of <proc>/1/mountinfo: \"1 0 8-1 / / rw - ext4 /dev/a rw\""},
      {"mountinfo with a bad mount id",
       "x 0 8:1 / / rw - ext4 /dev/a rw\n",
       std::nullopt,
       kFilesystems,
       {},
       "cannot parse line 1 of <proc>/1/mountinfo: \"x 0 8:1 / / rw - ext4 /dev/a rw\""},
      {"an empty line in the table",
       "1 0 8:1 / / rw - ext4 /dev/a rw\n\n",
       std::nullopt,
       kFilesystems,
       {},
       "cannot parse line 2 of <proc>/1/mountinfo: \"\""},
      {"a malformed mounts line",
       std::nullopt,
       "/dev/a / ext4 rw 0\n",
       kFilesystems,
       {},
       "cannot parse line 1 of <proc>/1/mounts: \"/dev/a / ext4 rw 0\""},
      {"mounts with a pass that is not a number",
       std::nullopt,
       "/dev/a / ext4 rw 0 0\n/dev/b /b\text4 rw 0 x\n",
       kFilesystems,
       {},
       "cannot parse line 2 of <proc>/1/mounts: \"/dev/b /b\\text4 rw 0 x\""},
      {"neither mount table",
       std::nullopt,
       std::nullopt,
       kFilesystems,
       {},
       "open <proc>/1/mounts: no such file or directory"},
      {"no filesystems",
       "1 0 8:1 / / rw - ext4 /dev/a rw\n",
       std::nullopt,
       std::nullopt,
       {},
       "open <proc>/filesystems: no such file or directory"},
      {"a table error comes before a missing filesystems",
       "bad\n",
       std::nullopt,
       std::nullopt,
       {},
       "cannot parse line 1 of <proc>/1/mountinfo: \"bad\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcDir proc;
    if (c.mountinfo) proc.Write("1/mountinfo", *c.mountinfo);
    if (c.mounts) proc.Write("1/mounts", *c.mounts);
    if (c.filesystems) proc.Write("filesystems", *c.filesystems);

    testing::internal::CaptureStderr();
    const auto got = disk::listPartitionsFrom(proc.path());
    const std::string log = testing::internal::GetCapturedStderr();
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(Describe(got.value()), Describe(c.want));
      EXPECT_EQ(log, "");
    } else {
      std::string want = c.error;
      want.replace(want.find("<proc>"), 6, proc.path());
      ASSERT_FALSE(got.ok()) << Describe(got.value());
      EXPECT_EQ(got.error(), want);
      // One log line holding the error text, after the date and time.
      ASSERT_GE(log.size(), want.size() + 1);
      EXPECT_EQ(log.substr(log.size() - want.size() - 1), want + "\n");
      EXPECT_EQ(log.find('\n'), log.size() - 1);
    }
  }
}

TEST(ListPartitions, UnreadableMountinfoFallsBackToMounts) {
  ProcDir proc;
  // A directory cannot be read as a file, but it can be opened; a missing
  // mountinfo is the fallback case, so use a dangling link to make it unopenable.
  ASSERT_EQ(::symlink((proc.path() + "/nowhere").c_str(), (proc.path() + "/1/mountinfo").c_str()), 0);
  proc.Write("1/mounts", "/dev/b /m ext4 rw 0 0\n");
  proc.Write("filesystems", kFilesystems);
  const auto got = disk::listPartitionsFrom(proc.path());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(Describe(got.value()), Describe({{"/dev/b", "/m", "ext4", "rw"}}));
}

TEST(ListPartitions, MountinfoThatOpensButCannotBeReadIsAnError) {
  ProcDir proc;
  ::mkdir((proc.path() + "/1/mountinfo").c_str(), 0755);
  proc.Write("1/mounts", "/dev/b /m ext4 rw 0 0\n");
  proc.Write("filesystems", kFilesystems);
  testing::internal::CaptureStderr();
  const auto got = disk::listPartitionsFrom(proc.path());
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "read " + proc.path() + "/1/mountinfo: is a directory");
}

class HostProc : public ::testing::Test {
 protected:
  testsupport::SavedEnvironment saved_;
};

TEST_F(HostProc, ReplacesProcWhenSetAndNotEmpty) {
  ProcDir proc;
  proc.Write("1/mountinfo", "1 0 8:1 / /from-host-proc rw - ext4 /dev/a rw\n");
  proc.Write("filesystems", kFilesystems);
  setenv("HOST_PROC", proc.path().c_str(), 1);
  const auto got = disk::listPartitions();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(Describe(got.value()), Describe({{"/dev/a", "/from-host-proc", "ext4", "rw"}}));
}

TEST_F(HostProc, EmptyOrUnsetMeansProc) {
  if (::access("/proc/1/mountinfo", R_OK) != 0 && ::access("/proc/1/mounts", R_OK) != 0) {
    GTEST_SKIP() << "no readable mount table of process 1";
  }
  const auto want = disk::listPartitionsFrom("/proc");
  ASSERT_TRUE(want.ok()) << want.error();
  setenv("HOST_PROC", "", 1);
  const auto with_empty = disk::listPartitions();
  ASSERT_TRUE(with_empty.ok()) << with_empty.error();
  EXPECT_EQ(Describe(with_empty.value()), Describe(want.value()));
  unsetenv("HOST_PROC");
  const auto unset = disk::listPartitions();
  ASSERT_TRUE(unset.ok()) << unset.error();
  EXPECT_EQ(Describe(unset.value()), Describe(want.value()));
}

TEST_F(HostProc, MissingHostProcIsAnError) {
  setenv("HOST_PROC", "/nonexistent-ksu-proc", 1);
  testing::internal::CaptureStderr();
  const auto got = disk::listPartitions();
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "open /nonexistent-ksu-proc/1/mounts: no such file or directory");
}

// What findmnt (util-linux) makes of a mount table file: source, target,
// type and per-mount options, in file order.
std::optional<std::vector<Partition>> Findmnt(const std::string& file) {
  const std::string cmd =
      "findmnt --tab-file '" + file + "' -J -l -v -o SOURCE,TARGET,FSTYPE,VFS-OPTIONS 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  if (!p) return std::nullopt;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p.get())) > 0) text.append(buf, n);
  std::vector<Partition> list;
  if (text.empty()) return list;  // findmnt prints nothing for an empty table
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  for (const auto& fs : json.at("filesystems")) {
    list.push_back({fs.at("source").get<std::string>(), fs.at("target").get<std::string>(),
                    fs.at("fstype").get<std::string>(), fs.at("vfs-options").get<std::string>()});
  }
  return list;
}

class AgainstFindmnt : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("findmnt --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "findmnt is not installed";
  }
};

TEST_F(AgainstFindmnt, CraftedTablesParseAlike) {
  // Every type is device-backed here and no source is none, so the listing
  // holds each line of the table.
  const char* tables[] = {
      "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n",
      "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "41 27 259:1 / /boot rw shared:7 master:2 - xfs /dev/vda1 rw\n"
      "42 41 259:2 / /boot/efi rw,nosuid - vfat /dev/vda2 rw,fmask=0022\n",
      "37 35 98:1 / /mnt/a\\040b rw - ext4 /dev/sd\\040a rw\n"
      "38 35 98:2 / /t\\011x\\134y rw - ext4 /dev/sdb rw\n"
      "39 37 98:3 /sub /mnt/a\\040b/bind rw - btrfs /dev/sdc rw,subvol=/sub\n",
      "1 0 8:1 / / rw - ext4 /dev/a rw\n2 1 8:2 / /b rw shared:1 master:2 unbindable - ext4 /dev/b rw\n",
  };
  ProcDir proc;
  proc.Write("filesystems", "\text3\n\text4\n\txfs\n\tvfat\n\tbtrfs\n");
  for (const char* table : tables) {
    SCOPED_TRACE(table);
    proc.Write("1/mountinfo", table);
    const auto ours = disk::listPartitionsFrom(proc.path());
    ASSERT_TRUE(ours.ok()) << ours.error();
    const auto theirs = Findmnt(proc.path() + "/1/mountinfo");
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(Describe(ours.value()), Describe(*theirs));
  }
}

TEST_F(AgainstFindmnt, HostTableListsWhatFindmntListsOfDeviceTypes) {
  std::ifstream fs("/proc/filesystems");
  if (::access("/proc/1/mountinfo", R_OK) != 0 || !fs) GTEST_SKIP() << "no readable /proc/1/mountinfo";
  std::vector<std::string> types = {"zfs"};
  for (std::string line; std::getline(fs, line);) {
    if (line.rfind("nodev", 0) == 0) continue;
    const size_t start = line.find_first_not_of(" \t");
    if (start != std::string::npos)
      types.push_back(line.substr(start, line.find_last_not_of(" \t") - start + 1));
  }
  const auto all = Findmnt("/proc/1/mountinfo");
  ASSERT_TRUE(all.has_value());
  std::vector<Partition> want;
  for (const auto& p : *all) {
    if (p.device != "none" && std::find(types.begin(), types.end(), p.fstype) != types.end())
      want.push_back(p);
  }
  const auto ours = disk::listPartitionsFrom("/proc");
  ASSERT_TRUE(ours.ok()) << ours.error();
  EXPECT_EQ(Describe(ours.value()), Describe(want));
}

TEST(FreeSpace, AvailableBlocksTimesBlockSize) {
  // stat -f: %a free blocks for unprivileged users, %s the block size statfs reports.
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen("stat -f -c '%a %s' /", "r"), ::pclose);
  ASSERT_TRUE(p);
  unsigned long long blocks = 0, size = 0;
  ASSERT_EQ(std::fscanf(p.get(), "%llu %llu", &blocks, &size), 2);
  const auto got = disk::FreeSpace("/");
  ASSERT_TRUE(got.ok()) << got.error();
  // Others may write to the filesystem between the two queries.
  const long long diff = static_cast<long long>(got.value()) - static_cast<long long>(blocks * size);
  EXPECT_LT(std::llabs(diff), 256LL << 20) << got.value() << " vs " << blocks * size;
  EXPECT_EQ(got.value() % size, 0u);
}

TEST(FreeSpace, FailureNamesTheMountPoint) {
  const auto got = disk::FreeSpace("/nonexistent-ksu-mount");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "statfs /nonexistent-ksu-mount: no such file or directory");
}

TEST(DiskFreeSize, ThresholdsInDecimalBytes) {
  EXPECT_EQ(disk::diskFreeSize.size(), 2u);
  EXPECT_EQ(disk::diskFreeSize.at("/boot"), 10000000u);
  EXPECT_EQ(disk::diskFreeSize.at("/"), 100000000u);
}

// The run's stop as the guard sees it: one line, then the orderly exit.
void Stopped() {
  std::fputs("stopped\n", stderr);
  std::fflush(stderr);
  std::_Exit(0);
}

// The guard with a listing and free-space values of the test's choosing.
class CheckDiskSize : public ::testing::Test {
 protected:
  // Lists `mounts` and answers each query from `free` (missing: a failure),
  // recording the mount points asked for.
  void Check(const std::vector<std::string>& mounts, const std::map<std::string, uint64_t>& free) {
    asked_.clear();
    disk::CheckDiskSize(
        [&]() -> disk::Partitions {
          std::vector<Partition> list;
          for (const auto& m : mounts) list.push_back({"/dev/x", m, "ext4", "rw"});
          return list;
        },
        [&](const std::string& mp) -> util::Result<uint64_t> {
          asked_.push_back(mp);
          auto it = free.find(mp);
          if (it == free.end()) return util::Error{"statfs " + mp + ": input/output error"};
          return it->second;
        },
        Stopped);
  }

  std::vector<std::string> asked_;
};

TEST_F(CheckDiskSize, BootAtItsThresholdIsShort) {
  EXPECT_EXIT(Check({"/", "/boot"}, {{"/", 200000000}, {"/boot", 10000000}}), ::testing::ExitedWithCode(0),
              " /boot has 10000000 bytes of space left, exiting\nstopped\n$");
}

TEST_F(CheckDiskSize, RootBelowItsThresholdIsShort) {
  EXPECT_EXIT(
      Check({"/boot", "/"}, {{"/", 99999999}, {"/boot", 20000000}}), ::testing::ExitedWithCode(0),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} / has 99999999 bytes of space left, exiting\n");
  EXPECT_EXIT(Check({"/"}, {{"/", 100000000}}), ::testing::ExitedWithCode(0),
              " / has 100000000 bytes of space left, exiting\n");
  EXPECT_EXIT(Check({"/"}, {{"/", 0}}), ::testing::ExitedWithCode(0),
              " / has 0 bytes of space left, exiting\n");
}

TEST_F(CheckDiskSize, OneByteAboveTheThresholdsPasses) {
  testing::internal::CaptureStderr();
  Check({"/", "/boot"}, {{"/", 100000001}, {"/boot", 10000001}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(asked_, (std::vector<std::string>{"/", "/boot"}));
}

TEST_F(CheckDiskSize, HugeValuesCompareUnsigned) {
  Check({"/", "/boot"}, {{"/", UINT64_MAX}, {"/boot", uint64_t{1} << 63}});
  EXPECT_EQ(asked_.size(), 2u);
  EXPECT_EXIT(Check({"/boot"}, {{"/boot", 9999999}}), ::testing::ExitedWithCode(0),
              " /boot has 9999999 bytes of space left, exiting\n");
}

TEST_F(CheckDiskSize, FailedQueryIsLoggedAndSkipped) {
  testing::internal::CaptureStderr();
  Check({"/", "/boot", "/home"}, {{"/boot", 50000000}});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(asked_, (std::vector<std::string>{"/", "/boot", "/home"}));
  // Two lines, each just "failed" after the date and time.
  ASSERT_EQ(log.size(), 2 * std::string("2026/01/01 00:00:00 failed\n").size()) << log;
  EXPECT_EQ(log.substr(19, 8), " failed\n");
  EXPECT_EQ(log.substr(46, 8), " failed\n");
}

TEST_F(CheckDiskSize, FailedQueryOnRootGoesOnWithBoot) {
  EXPECT_EXIT(Check({"/", "/boot"}, {{"/boot", 1}}), ::testing::ExitedWithCode(0),
              "failed\n.* /boot has 1 bytes of space left, exiting\n");
}

TEST_F(CheckDiskSize, MountListedTwiceIsComparedAtEachEntry) {
  // Only the second entry is short; the listing order decides.
  const auto twice = [] {
    return disk::Partitions(std::vector<Partition>{{"/dev/a", "/", "ext4", ""}, {"/dev/b", "/", "ext4", ""}});
  };
  int calls = 0;
  EXPECT_EXIT(
      disk::CheckDiskSize(
          twice, [&](const std::string&) -> util::Result<uint64_t> { return ++calls == 1 ? 200000000 : 5; },
          Stopped),
      ::testing::ExitedWithCode(0), " / has 5 bytes of space left, exiting\n");
}

TEST_F(CheckDiskSize, FirstShortMountEndsTheRun) {
  // Asking for a later mount would end the child with status 5 instead.
  const auto list = [] {
    return disk::Partitions(
        std::vector<Partition>{{"/dev/a", "/boot", "ext4", ""}, {"/dev/b", "/", "ext4", ""}});
  };
  EXPECT_EXIT(disk::CheckDiskSize(
                  list,
                  [](const std::string& mp) -> util::Result<uint64_t> {
                    if (mp != "/boot") std::_Exit(5);
                    return 7;
                  },
                  Stopped),
              ::testing::ExitedWithCode(0), "/boot has 7 bytes of space left, exiting\n");
}

TEST_F(CheckDiskSize, OtherMountPointsAreNeverCompared) {
  testing::internal::CaptureStderr();
  Check({"/home", "/boot/efi", "/boot/", "//", "/var", "boot", "/ "},
        {{"/home", 0}, {"/boot/efi", 0}, {"/boot/", 0}, {"//", 0}, {"/var", 0}, {"boot", 0}, {"/ ", 0}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(asked_.size(), 7u);  // every listed mount is queried all the same
}

TEST_F(CheckDiskSize, NothingListedPasses) {
  Check({}, {});
  EXPECT_TRUE(asked_.empty());
}

TEST_F(CheckDiskSize, ListingErrorIsFatalWithoutCleanUp) {
  // The stop's line would follow if the clean-up ran.
  EXPECT_EXIT(
      disk::CheckDiskSize(
          [] { return disk::Partitions(util::Error{"open /x/1/mounts: no such file or directory"}); },
          [](const std::string&) -> util::Result<uint64_t> { return 0; }, Stopped),
      ::testing::ExitedWithCode(1),
      "^[0-9/]{10} [0-9:]{8} Failed to fetch partitions: open /x/1/mounts: no such file or directory\n$");
}

TEST_F(CheckDiskSize, ListingFromAProcDirectory) {
  // The guard on a listing read from a table: a nodev root is not compared,
  // an escaped mount point is compared once decoded.
  ProcDir proc;
  proc.Write("filesystems", kFilesystems);
  proc.Write("1/mountinfo", "1 0 0:1 / / rw - tmpfs rootfs rw\n2 1 8:1 / /boot rw - ext4 /dev/a rw\n");
  const auto list = [&] { return disk::listPartitionsFrom(proc.path()); };
  std::vector<std::string> asked;
  const auto query = [&](const std::string& mp) -> util::Result<uint64_t> {
    asked.push_back(mp);
    return 10000001;
  };
  disk::CheckDiskSize(list, query, Stopped);
  EXPECT_EQ(asked, std::vector<std::string>{"/boot"});

  proc.Write("1/mountinfo", "1 0 8:1 / /\\142oot rw - ext4 /dev/a rw\n");
  EXPECT_EXIT(disk::CheckDiskSize(
                  list, [](const std::string&) -> util::Result<uint64_t> { return 10000000; }, Stopped),
              ::testing::ExitedWithCode(0), " /boot has 10000000 bytes of space left, exiting\n");

  proc.Write("1/mountinfo", "broken\n");
  EXPECT_EXIT(
      disk::CheckDiskSize(list, query, Stopped), ::testing::ExitedWithCode(1),
      "cannot parse line 1 of .*/1/mountinfo: \"broken\"\n.* Failed to fetch partitions: cannot parse line 1 "
      "of .*/1/mountinfo: \"broken\"\n$");
}

}  // namespace
