#include "cmd/kestrum-system-update/reboot_record.h"

#include <gtest/gtest.h>

#include <string>

#include "cmd/kestrum-system-update/hooks.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(RebootRecord, ReadsBackWhatItWritesAndNamesWhatIsWrong) {
  const cmd::RebootRecord r{"6a1e3f0c-8d2b", "5.10.0-28-amd64", cmd::kReasonKernel, 1797500000};
  const util::Result<cmd::RebootRecord> back = cmd::ParseRebootRecord(cmd::FormatRebootRecord(r));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back.value().boot_id, r.boot_id);
  EXPECT_EQ(back.value().kernel, r.kernel);
  EXPECT_EQ(back.value().reason, r.reason);
  EXPECT_EQ(back.value().time, r.time);

  const std::string ok = "boot_id=b\nkernel=5.10\nreason=distribution\ntime=1\n";
  EXPECT_TRUE(cmd::ParseRebootRecord(ok + "written_by=a later version\n")) << "a line of another name";
  const struct {
    std::string text, error;
  } bad[] = {
      {"", "no boot id"},
      {"kernel=5.10\nreason=kernel\ntime=1\n", "no boot id"},
      {"boot_id=b\nreason=kernel\ntime=1\n", "no kernel version"},
      {"boot_id=b\nkernel=../../etc\nreason=kernel\ntime=1\n", "no kernel version"},
      {"boot_id=b\nkernel=5.10\nreason=reinstall\ntime=1\n", "unknown reason \"reinstall\""},
      {"boot_id=b\nkernel=5.10\nreason=kernel\n", "no time"},
      {"boot_id=b\nkernel=5.10\nreason=kernel\ntime=soon\n", "the time is not a number"},
      {"boot_id=b\nkernel=5.10\nreason=kernel\ntime=\n", "the time is not a number"},
      {"boot_id=b\nkernel=5.10\ngarbage\n", "line 3 is not NAME=value"},
      {"boot_id=b\nboot_id=c\nkernel=5.10\nreason=kernel\ntime=1\n", "boot_id is given twice"},
  };
  for (const auto& c : bad) {
    const util::Result<cmd::RebootRecord> parsed = cmd::ParseRebootRecord(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(RebootRecord, TheRememberedKernelIsOneVersionOrNone) {
  testsupport::TempDir dir("unbootable");
  EXPECT_EQ(cmd::RememberedUnbootable(dir / "missing"), "");
  EXPECT_EQ(cmd::RememberedUnbootable(dir.Write("a", "5.10.0-28-amd64\n")), "5.10.0-28-amd64");
  EXPECT_EQ(cmd::RememberedUnbootable(dir.Write("b", "5.10\n5.11\n")), "");
  EXPECT_EQ(cmd::RememberedUnbootable(dir.Write("c", "\n")), "");
  EXPECT_EQ(cmd::RememberedUnbootable(dir.Write("d", "../x\n")), "");
}

TEST(Hooks, OnlyTheNamesThatRunPartsRuns) {
  for (const char* name : {"10-drain", "A_b-9", "-x", "z"}) EXPECT_TRUE(cmd::IsHookName(name)) << name;
  for (const char* name : {"", "10-drain.dpkg-old", "x.rpmsave", "foo~", "a b", ".hidden", "x.sh", "é"})
    EXPECT_FALSE(cmd::IsHookName(name)) << name;
}

}  // namespace
