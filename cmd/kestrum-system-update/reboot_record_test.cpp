#include "cmd/kestrum-system-update/reboot_record.h"

#include <gtest/gtest.h>

#include <string>

#include "cmd/kestrum-system-update/hooks.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(RebootRecord, ReadsBackWhatItWritesAndNamesWhatIsWrong) {
  cmd::RebootRecord plain;
  plain.boot_id = "6a1e3f0c-8d2b";
  plain.kernel = "5.10.0-28-amd64";
  plain.reason = cmd::kReasonKernel;
  plain.time = 1797500000;
  plain.running = "5.10.0-26-amd64";
  cmd::RebootRecord came_back = plain;
  came_back.came_back = true;
  cmd::RebootRecord cancelled = plain;
  cancelled.cancelled = true;
  cancelled.reason = cmd::kReasonDistribution;
  cmd::RebootRecord unknown_running = plain;
  unknown_running.running.clear();
  cmd::RebootRecord prepared = plain;
  prepared.prepared = true;
  prepared.since_boot = 0;
  cmd::RebootRecord timed = plain;
  timed.since_boot = 86461;
  cmd::RebootRecord fallback = came_back;
  fallback.boot_fallback = true;
  for (const cmd::RebootRecord& r :
       {plain, came_back, cancelled, unknown_running, prepared, timed, fallback}) {
    const util::Result<cmd::RebootRecord> back = cmd::ParseRebootRecord(cmd::FormatRebootRecord(r));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back.value().boot_id, r.boot_id);
    EXPECT_EQ(back.value().kernel, r.kernel);
    EXPECT_EQ(back.value().reason, r.reason);
    EXPECT_EQ(back.value().time, r.time);
    EXPECT_EQ(back.value().running, r.running);
    EXPECT_EQ(back.value().came_back, r.came_back);
    EXPECT_EQ(back.value().cancelled, r.cancelled);
    EXPECT_EQ(back.value().prepared, r.prepared);
    EXPECT_EQ(back.value().since_boot, r.since_boot);
    EXPECT_EQ(back.value().boot_fallback, r.boot_fallback);
  }
  // The lines of a record without a stage to run again are those that older versions read and wrote.
  EXPECT_EQ(cmd::FormatRebootRecord(plain),
            "boot_id=6a1e3f0c-8d2b\nkernel=5.10.0-28-amd64\nreason=kernel\ntime=1797500000\n"
            "running=5.10.0-26-amd64\n");
  EXPECT_EQ(cmd::FormatRebootRecord(came_back), cmd::FormatRebootRecord(plain) + "came_back=yes\n");
  EXPECT_EQ(cmd::FormatRebootRecord(timed),
            "boot_id=6a1e3f0c-8d2b\nkernel=5.10.0-28-amd64\nreason=kernel\ntime=1797500000\n"
            "since_boot=86461\nrunning=5.10.0-26-amd64\n");
  EXPECT_EQ(cmd::FormatRebootRecord(prepared).find("prepared=yes\n"),
            cmd::FormatRebootRecord(prepared).size() - 13);
  EXPECT_EQ(cmd::FormatRebootRecord(fallback), cmd::FormatRebootRecord(came_back) + "boot_fallback=yes\n");
  cmd::RebootRecord two_lines = plain;
  two_lines.running = "5.10\n5.11";
  EXPECT_EQ(cmd::FormatRebootRecord(two_lines).find("running="), std::string::npos)
      << "a running kernel that is no one line is left out";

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
      {"boot_id=b\nkernel=5.10\nreason=kernel\ntime=1\nrunning=5.9\nrunning=5.8\n", "running is given twice"},
      {"boot_id=b\nkernel=5.10\nreason=kernel\ntime=1\ncame_back=no\n", "came_back is not yes"},
      {"boot_id=b\nkernel=5.10\nreason=kernel\ntime=1\ncancelled=\n", "cancelled is not yes"},
      {"boot_id=b\nkernel=5.10\nreason=kernel\ntime=1\ncame_back=yes\ncancelled=yes\n",
       "came_back and cancelled are both given"},
      {"boot_id=b\nkernel=5.10\nreason=kernel\ntime=1\nsince_boot=up\n", "the since_boot is not a number"},
      {"boot_id=b\nkernel=5.10\nreason=kernel\ntime=1\nprepared=no\n", "prepared is not yes"},
      {"boot_id=b\nkernel=5.10\nreason=kernel\ntime=1\nprepared=yes\ncancelled=yes\n",
       "prepared is given with a failed stage"},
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
