#include "cmd/kestrum-system-update/boot_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/fake_runner.h"
#include "tests/support/run_to_exit.h"
#include "tests/support/temp_dir.h"
#include "util/file.h"

namespace {

using testsupport::Exits;
using testsupport::FakeRunner;
using testsupport::Messages;
using testsupport::NotFound;
using testsupport::Reply;
using testsupport::Succeeds;
using Lines = std::vector<std::string>;

const std::string kFixtures = KSU_BOOT_LOADER_FIXTURES;

std::string Fixture(const std::string& name) { return util::ReadFile(kFixtures + "/" + name).value(); }

// Writes `text` to `path`, making the directories on the way.
void Put(const std::string& path, const std::string& text) {
  for (std::string::size_type slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    ::mkdir(path.substr(0, slash).c_str(), 0755);
  testsupport::WriteFile(path, text);
}

TEST(GrubCfg, FindsEachKernelsOwnEntryInTheRealToolsMenu) {
  const std::vector<cmd::GrubEntry> debian = cmd::ParseGrubCfg(Fixture("debian-grub.cfg"));
  ASSERT_EQ(debian.size(), 5u);
  EXPECT_EQ(debian[0].title_path, "GNU/Linux");
  EXPECT_EQ(debian[0].image, "/vmlinuz-5.10.0-46-amd64");
  // The top entry boots whatever kernel is newest at the next grub-mkconfig:
  // the kernel's own entry in the submenu is the one to name, not its recovery entry.
  const std::optional<cmd::GrubEntry> newer = cmd::FindGrubEntry(debian, "5.10.0-46-amd64");
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->title_path, "Advanced options for GNU/Linux>GNU/Linux, with Linux 5.10.0-46-amd64");
  EXPECT_EQ(newer->id_path, "gnulinux-advanced-/dev/vda>gnulinux-5.10.0-46-amd64-advanced-/dev/vda");
  const std::optional<cmd::GrubEntry> older = cmd::FindGrubEntry(debian, "5.10.0-32-amd64");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->id_path, "gnulinux-advanced-/dev/vda>gnulinux-5.10.0-32-amd64-advanced-/dev/vda");
  EXPECT_FALSE(cmd::FindGrubEntry(debian, "5.10.0-3")) << "a version's prefix is no version";
  EXPECT_FALSE(cmd::FindGrubEntry(debian, "5.10.0-50-amd64"));

  const std::vector<cmd::GrubEntry> sles = cmd::ParseGrubCfg(Fixture("sles-grub.cfg"));
  ASSERT_EQ(sles.size(), 5u);
  const std::optional<cmd::GrubEntry> running = cmd::FindGrubEntry(sles, "4.12.14-95.24-default");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->title_path,
            "Advanced options for SLES 12-SP4>SLES 12-SP4, with Linux 4.12.14-95.24-default");
  EXPECT_EQ(running->image, "/boot/vmlinuz-4.12.14-95.24-default");

  // Entries of an operator's own: no id, a quote in the title, a kernel only the top entry loads.
  const std::vector<cmd::GrubEntry> custom = cmd::ParseGrubCfg(
      "function savedefault {\n  save_env saved_entry\n}\n"
      "menuentry 'Ops'\\''s kernel' {\n  linux16 /boot/vmlinuz-6.1.0-9-amd64 ro\n}\n"
      "menuentry \"Other\" --id other {\n  chainloader +1\n}\n");
  ASSERT_EQ(custom.size(), 2u);
  EXPECT_EQ(custom[0].title_path, "Ops's kernel");
  EXPECT_EQ(custom[0].id_path, "");
  EXPECT_EQ(custom[1].id_path, "other");
  EXPECT_EQ(custom[1].image, "");
  const std::optional<cmd::GrubEntry> only = cmd::FindGrubEntry(custom, "6.1.0-9-amd64");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->title_path, "Ops's kernel");
}

TEST(BlsAndGrubby, NameTheKernelsEntry) {
  EXPECT_EQ(cmd::FindBlsEntry(kFixtures + "/rhel8-entries", "4.18.0-477.10.1.el8_8.x86_64").value_or(""),
            "0c8d6e2f4a1b4c3d9e8f7a6b5c4d3e2f-4.18.0-477.10.1.el8_8.x86_64");
  EXPECT_FALSE(cmd::FindBlsEntry(kFixtures + "/rhel8-entries", "4.18.0-553.el8_10.x86_64"));
  EXPECT_FALSE(cmd::FindBlsEntry(kFixtures + "/no-such-dir", "4.18.0-477.10.1.el8_8.x86_64"));
  EXPECT_EQ(cmd::GrubbyTitle(Fixture("rhel7-grubby-info.txt")),
            "Red Hat Enterprise Linux Server (3.10.0-1160.105.1.el7.x86_64) 7.9 (Maipo)");
  EXPECT_EQ(cmd::GrubbyTitle(Fixture("grubby-bls-info.txt")),
            "Red Hat Enterprise Linux (4.18.0-513.5.1.el8_9.x86_64) 8.9 (Ootpa)");
  EXPECT_EQ(cmd::GrubbyTitle("title=\"quoted\"\n"), "quoted");
  EXPECT_EQ(cmd::GrubbyTitle("index=-1\n"), "");
}

TEST(GrubDefault, IsWhatGrubMkconfigReads) {
  const struct {
    std::string file;
    std::vector<std::pair<std::string, std::string>> dropins;
    std::string value;
  } cases[] = {
      {"GRUB_DEFAULT=saved\n", {}, "saved"},
      {"# GRUB_DEFAULT=saved\nGRUB_DEFAULT=0\n", {}, "0"},
      {"GRUB_DEFAULT=\"saved\"  # keep the last one\n", {}, "saved"},
      {"GRUB_TIMEOUT=5\n", {}, ""},
      {"export GRUB_DEFAULT='1>2'\n", {}, "1>2"},
      {"GRUB_DEFAULT=saved\n", {{"50-cloudimg.cfg", "GRUB_DEFAULT=0\n"}}, "0"},
      {"GRUB_DEFAULT=0\n", {{"10-a.cfg", "GRUB_DEFAULT=0\n"}, {"20-b.cfg", "GRUB_DEFAULT=saved\n"}}, "saved"},
      {"GRUB_DEFAULT=saved\n", {{"50-x.cfg.dpkg-old", "GRUB_DEFAULT=0\n"}}, "saved"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir("grub-default");
    const std::string path = dir.Write("grub", c.file);
    for (const auto& [name, text] : c.dropins) Put(dir / ("grub.d/" + name), text);
    EXPECT_EQ(cmd::GrubDefault(path), c.value) << c.file;
  }
  testsupport::TempDir dir("grub-default");
  EXPECT_EQ(cmd::GrubDefault(dir / "grub"), "") << "no file: GRUB's own default";
}

// One host's boot loader in a scratch directory, with the runner scripted.
class Fallback : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_.Answer([this](const std::string& line) {
      for (const auto& [prefix, reply] : replies_)
        if (line.rfind(prefix, 0) == 0) return reply;
      return Succeeds();
    });
  }

  // The loader of `distribution` under the scratch directory, its grubenv made,
  // GRUB_DEFAULT=`grub_default` (none: no line).
  std::optional<cmd::BootLoader> Host(const std::string& distribution,
                                      const std::string& grub_default = "saved") {
    std::optional<cmd::BootLoader> b = cmd::BootLoaderOf(distribution, dir_.path());
    Put(b->default_grub, grub_default.empty() ? "GRUB_TIMEOUT=5\n" : "GRUB_DEFAULT=" + grub_default + "\n");
    Put(b->grubenv, std::string(1024, '#'));
    return b;
  }

  Lines TryFallback(const std::optional<cmd::BootLoader>& b, const std::string& running,
                    const std::string& kernel, bool set) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(cmd::SetBootFallback(b, running, kernel), set);
    return Messages(testing::internal::GetCapturedStderr());
  }

  testsupport::TempDir dir_{"boot-loader"};
  FakeRunner runner_;
  util::exec::RunnerScope scope_{runner_};
  std::vector<std::pair<std::string, Reply>> replies_;
};

TEST_F(Fallback, EachFamilyBootsTheNewKernelOnceWithItsOwnTools) {
  const std::string once_line = "Booting kernel NEW once; OLD stays the default until NEW has come back";
  auto line = [&](const std::string& old_kernel, const std::string& new_kernel) {
    std::string l = once_line;
    l.replace(l.find("NEW"), 3, new_kernel);
    l.replace(l.find("OLD"), 3, old_kernel);
    l.replace(l.find("NEW"), 3, new_kernel);
    return l;
  };

  std::optional<cmd::BootLoader> debian = Host("debian");
  Put(debian->grub_cfg, Fixture("debian-grub.cfg"));
  EXPECT_EQ(TryFallback(debian, "5.10.0-32-amd64", "5.10.0-46-amd64", true),
            Lines{line("5.10.0-32-amd64", "5.10.0-46-amd64")});
  EXPECT_EQ(runner_.Calls(),
            (Lines{"grub-set-default 'gnulinux-advanced-/dev/vda>gnulinux-5.10.0-32-amd64-advanced-/dev/vda'",
                   "grub-reboot 'gnulinux-advanced-/dev/vda>gnulinux-5.10.0-46-amd64-advanced-/dev/vda'"}));
  runner_.ClearCalls();

  std::optional<cmd::BootLoader> sles = Host("sles");
  Put(sles->grub_cfg, Fixture("sles-grub.cfg"));
  EXPECT_EQ(TryFallback(sles, "4.12.14-95.24-default", "4.12.14-95.48-default", true),
            Lines{line("4.12.14-95.24-default", "4.12.14-95.48-default")});
  EXPECT_EQ(
      runner_.Calls(),
      (Lines{"grub2-set-default 'Advanced options for SLES 12-SP4>SLES 12-SP4, with Linux "
             "4.12.14-95.24-default'",
             "grub2-once 'Advanced options for SLES 12-SP4>SLES 12-SP4, with Linux 4.12.14-95.48-default'"}));
  runner_.ClearCalls();

  // RHEL 8 and 9: the BLS entry's id; grubby puts the running kernel back as the
  // default that installing the new one (UPDATEDEFAULT) made it.
  std::optional<cmd::BootLoader> rhel8 = Host("rhel");
  for (const char* name : {"0c8d6e2f4a1b4c3d9e8f7a6b5c4d3e2f-4.18.0-477.10.1.el8_8.x86_64.conf",
                           "0c8d6e2f4a1b4c3d9e8f7a6b5c4d3e2f-4.18.0-513.5.1.el8_9.x86_64.conf"})
    Put(dir_ / (std::string("boot/loader/entries/") + name), Fixture(std::string("rhel8-entries/") + name));
  EXPECT_EQ(TryFallback(rhel8, "4.18.0-477.10.1.el8_8.x86_64", "4.18.0-513.5.1.el8_9.x86_64", true),
            Lines{line("4.18.0-477.10.1.el8_8.x86_64", "4.18.0-513.5.1.el8_9.x86_64")});
  EXPECT_EQ(runner_.Calls(),
            (Lines{"grubby --set-default '/boot/vmlinuz-4.18.0-477.10.1.el8_8.x86_64'",
                   "grub2-reboot '0c8d6e2f4a1b4c3d9e8f7a6b5c4d3e2f-4.18.0-513.5.1.el8_9.x86_64'"}));
  runner_.ClearCalls();

  // RHEL 7: no BLS entries; grubby names the entry by its title, as saved_entry holds it there.
  testsupport::TempDir rhel7_root("rhel7");
  std::optional<cmd::BootLoader> rhel7 = cmd::BootLoaderOf("centos", rhel7_root.path());
  Put(rhel7->default_grub, "GRUB_DEFAULT=saved\n");
  Put(rhel7->grubenv, std::string(1024, '#'));
  replies_ = {{"grubby --info", Succeeds(Fixture("rhel7-grubby-info.txt"))}};
  EXPECT_EQ(TryFallback(rhel7, "3.10.0-1160.102.1.el7.x86_64", "3.10.0-1160.105.1.el7.x86_64", true),
            Lines{line("3.10.0-1160.102.1.el7.x86_64", "3.10.0-1160.105.1.el7.x86_64")});
  EXPECT_EQ(
      runner_.Calls(),
      (Lines{"grubby --info '/boot/vmlinuz-3.10.0-1160.105.1.el7.x86_64'",
             "grubby --set-default '/boot/vmlinuz-3.10.0-1160.102.1.el7.x86_64'",
             "grub2-reboot 'Red Hat Enterprise Linux Server (3.10.0-1160.105.1.el7.x86_64) 7.9 (Maipo)'"}));
}

TEST_F(Fallback, WithoutOneTheRebootGoesAheadAndSaysWhy) {
  const std::string none = "No fallback kernel for this reboot: ";
  const struct {
    std::string name, distribution, grub_default;
    bool grubenv, grub_cfg;
    std::vector<std::pair<std::string, Reply>> replies;
    std::string reason;
    Lines calls;
  } cases[] = {
      {"Debian's default",
       "debian",
       "",
       true,
       true,
       {},
       "the boot loader boots the newest kernel (GRUB_DEFAULT=0)",
       {}},
      {"an explicit 0",
       "ubuntu",
       "0",
       true,
       true,
       {},
       "the boot loader boots the newest kernel (GRUB_DEFAULT=0)",
       {}},
      {"a fixed entry",
       "debian",
       "'1>2'",
       true,
       true,
       {},
       "the boot loader's default is not saved (GRUB_DEFAULT=1>2)",
       {}},
      {"no environment block", "debian", "saved", false, true, {}, "no GRUB environment block", {}},
      {"no grub.cfg",
       "debian",
       "saved",
       true,
       false,
       {},
       "open D/boot/grub/grub.cfg: no such file or directory",
       {}},
      {"an unknown new kernel",
       "debian",
       "saved",
       true,
       true,
       {},
       "no boot entry for kernel 5.10.0-50-amd64",
       {}},
      {"grub-set-default missing: nothing changed",
       "debian",
       "saved",
       true,
       true,
       {{"grub-set-default", NotFound("grub-set-default")}},
       "grub-set-default: exec: \"grub-set-default\": executable file not found in $PATH",
       {"grub-set-default 'gnulinux-advanced-/dev/vda>gnulinux-5.10.0-32-amd64-advanced-/dev/vda'"}},
      {"grub-reboot fails after the default was kept: the new kernel becomes the default, as without a "
       "fallback",
       "debian",
       "saved",
       true,
       true,
       {{"grub-reboot", Exits(1, "grub-editenv: error: cannot open `/boot/grub/grubenv.new'\n")}},
       "grub-reboot: exit status 1",
       {"grub-set-default 'gnulinux-advanced-/dev/vda>gnulinux-5.10.0-32-amd64-advanced-/dev/vda'",
        "grub-reboot 'gnulinux-advanced-/dev/vda>gnulinux-5.10.0-50-amd64-advanced-/dev/vda'",
        "grub-set-default 'gnulinux-advanced-/dev/vda>gnulinux-5.10.0-50-amd64-advanced-/dev/vda'"}},
      {"grubby knows no such kernel",
       "rhel",
       "saved",
       true,
       false,
       {{"grubby --info", Exits(1)}},
       "grubby: exit status 1",
       {"grubby --info '/boot/vmlinuz-5.10.0-50-amd64'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir root("no-fallback");
    std::optional<cmd::BootLoader> b = cmd::BootLoaderOf(c.distribution, root.path());
    Put(b->default_grub,
        c.grub_default.empty() ? "GRUB_TIMEOUT=5\n" : "GRUB_DEFAULT=" + c.grub_default + "\n");
    if (c.grubenv) Put(b->grubenv, std::string(1024, '#'));
    std::string cfg = Fixture("debian-grub.cfg");
    // The new kernel of the failing tools' cases is in the menu; that of the unknown kernel's is not.
    if (c.name != "an unknown new kernel") {
      for (std::string::size_type at; (at = cfg.find("5.10.0-46-amd64")) != std::string::npos;)
        cfg.replace(at, 15, "5.10.0-50-amd64");
    }
    if (c.grub_cfg) Put(b->grub_cfg, cfg);
    replies_ = c.replies;
    runner_.ClearCalls();
    std::string reason = c.reason;
    if (reason.rfind("open D", 0) == 0) reason.replace(5, 1, root.path());
    EXPECT_EQ(TryFallback(b, "5.10.0-32-amd64", "5.10.0-50-amd64", false), Lines{none + reason});
    EXPECT_EQ(runner_.Calls(), c.calls);
  }
}

TEST_F(Fallback, TheKernelThatCameBackBecomesTheDefault) {
  std::optional<cmd::BootLoader> debian = Host("debian");
  Put(debian->grub_cfg, Fixture("debian-grub.cfg"));
  testing::internal::CaptureStderr();
  cmd::MakeBootDefault(debian, "5.10.0-46-amd64");
  cmd::MakeBootDefault(cmd::BootLoaderOf("rhel", dir_.path()), "4.18.0-513.5.1.el8_9.x86_64");
  replies_ = {{"grub-set-default", Exits(1)}};
  cmd::MakeBootDefault(debian, "5.10.0-46-amd64");
  cmd::MakeBootDefault(debian, "5.10.0-50-amd64");
  EXPECT_EQ(
      Messages(testing::internal::GetCapturedStderr()),
      (Lines{"Kernel 5.10.0-46-amd64 is now the boot loader's default",
             "Kernel 4.18.0-513.5.1.el8_9.x86_64 is now the boot loader's default",
             "Kernel 5.10.0-46-amd64 could not be made the boot loader's default: grub-set-default: exit "
             "status 1",
             "Kernel 5.10.0-50-amd64 could not be made the boot loader's default: no boot entry for kernel "
             "5.10.0-50-amd64"}));
  EXPECT_EQ(
      runner_.Calls(),
      (Lines{"grub-set-default 'gnulinux-advanced-/dev/vda>gnulinux-5.10.0-46-amd64-advanced-/dev/vda'",
             "grubby --set-default '/boot/vmlinuz-4.18.0-513.5.1.el8_9.x86_64'",
             "grub-set-default 'gnulinux-advanced-/dev/vda>gnulinux-5.10.0-46-amd64-advanced-/dev/vda'"}));
}

}  // namespace
