#include "cmd/kestrum-system-update/assess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fake_runner.h"
#include "tests/support/run_to_exit.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testsupport::Exits;
using testsupport::Messages;
using testsupport::NotFound;
using testsupport::Reply;
using testsupport::RunToExit;
using testsupport::Signalled;
using testsupport::Succeeds;

const std::string kAptList = "apt list --upgradable";
const std::string kZypperList = "zypper --non-interactive --no-refresh --xmlout list-updates --all";
const std::string kZypperReboot = "zypper needs-rebooting";
const std::string kYumCheck = "yum check-update -q -C --disableexcludes=all --setopt=exit_on_lock=True";
const std::string kNeedsRestarting = "needs-restarting -r";
// The queries that tell why updates are pending.
const std::string kAptHolds = "apt-mark showhold";
const std::string kZypperLocks = "zypper --non-interactive locks";
const std::string kYumCheckKept = "yum check-update -q -C --setopt=exit_on_lock=True";

// The reboot questions' answers as the real tools print them (zypper 1.14,
// dnf-plugins-core 4, yum-utils 1.1.31), and dnf's error for a malformed
// configuration, which also exits 1.
const char* kZypperRebootYes =
    "Core libraries or services have been updated.\n"
    "Reboot is required to ensure that your system benefits from these updates.\n";
const char* kZypperRebootNo =
    "No core libraries or services have been updated.\nReboot is probably not necessary.\n";
const char* kDnfRebootYes =
    "Core libraries or services have been updated since boot-up:\n  * kernel-core\n\n"
    "Reboot is required to fully utilize these updates.\n"
    "More information: https://access.redhat.com/solutions/27943\n";
const char* kDnfRebootNo =
    "No core libraries or services have been updated since boot-up.\nReboot should not be necessary.\n";
const char* kYumUtilsRebootYes =
    "Core libraries or services have been updated:\n  kernel -> 3.10.0-1160.108.1.el7\n\n"
    "Reboot is required to ensure that your system benefits from these updates.\n\n"
    "More information:\nhttps://access.redhat.com/solutions/27943\n";
const char* kYumUtilsRebootNo =
    "No core libraries or services have been updated.\nReboot is probably not necessary.\n";
const char* kDnfConfigError =
    "Config error: Parsing file '/etc/yum.repos.d/acme.repo' failed: IniParser: Missing '=' at line 3\n";

TEST(Assess, AptListLinesAreCountedByTheirForm) {
  const struct {
    const char* text;
    long long count;
  } cases[] = {
      {"", 0},
      {"\nWARNING: apt does not have a stable CLI interface. Use with caution in scripts.\n\nListing...\n",
       0},
      {"Listing... Done\n"
       "acme-agent/stable 2.0 all [upgradable from: 1.0]\n"
       "libssl3/bookworm-security 3.0.13-1~deb12u1 amd64 [upgradable from: 3.0.11-1~deb12u2]\n",
       2},
      // The bracket's words are translated.
      {"Auflistung... Fertig\nacme-agent/stable 2.0 all [aktualisierbar von: 1.0]\n"
       "openssl/jammy-updates,jammy-security 3.0.2-0ubuntu1.15 amd64 [Aktualisierung von: "
       "3.0.2-0ubuntu1.14]\n",
       2},
      {"Listage... Fait\nbase-files/stable 12.4+deb12u5 amd64 [pouvant être mis à jour depuis : "
       "12.4+deb12u4]\n",
       1},
      // Phased updates list no bracket on some releases.
      {"acme-agent/stable 2.0 all\n", 1},
      {"N: There is 1 additional version. Please use the '-a' switch to see it\n", 0},
      {"/stable 2.0 all [x]\nacme/ 2.0 all [x]\nacme/stable 2.0\nacme/stable 2.0 all trailing words\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd::CountAptUpgradable(c.text), c.count) << c.text;
}

const char* kZypperXml =
    "<?xml version='1.0'?>\n<stream>\n<message type=\"info\">Loading repository data...</message>\n"
    "<update-status version=\"0.6\">\n<update-list>\n"
    "<update kind=\"package\" name=\"acme-agent\" edition=\"2.0-1\" arch=\"noarch\" edition-old=\"1.0-1\">\n"
    "<summary>a &gt; b</summary>\n<source url=\"dir:/srv/repo/updates\" alias=\"updates\"/>\n</update>\n"
    "<update name='kernel-default' kind='package' edition='5.14.21-150500.55.44.1' summary=\"x > y\">"
    "</update>\n"
    "<update kind=\"patch\" name=\"SUSE-2024-1\" edition=\"1\" arch=\"noarch\"/>\n"
    "<update\n kind=\"package\" name=\"openssl\" edition=\"3\"/>\n"
    "</update-list>\n</update-status>\n</stream>\n";

TEST(Assess, ZypperUpdatesOfKindPackage) {
  EXPECT_EQ(cmd::CountZypperUpdates(kZypperXml), 3);
  EXPECT_EQ(cmd::CountZypperUpdates("<?xml version='1.0'?>\n<stream>\n<update-status version=\"0.6\">\n"
                                    "<update-list>\n</update-list>\n</update-status>\n</stream>\n"),
            0);
  EXPECT_EQ(cmd::CountZypperUpdates("Loading repository data...\nNo updates found.\n"), std::nullopt);
  EXPECT_EQ(cmd::CountZypperUpdates("<stream>\n<update kind=\"package\" name=\"a"), std::nullopt);
}

TEST(Assess, YumCheckUpdateLinesWithoutTheObsoletingSection) {
  const struct {
    const char* text;
    long long count;
  } cases[] = {
      {"\nopenssl-libs.x86_64                1:1.1.1k-12.el8_9                   baseos\n"
       "kernel-core.x86_64                 4.18.0-513.11.1.el8_9               baseos\n",
       2},
      // A name too long for its column: the rest on the next line.
      {"python3-some-very-long-package-name-devel.noarch\n                   1.2-3.el8     appstream\n"
       "acme-agent.noarch    2.0-1     updates\n",
       2},
      {"acme-agent.noarch    2.0-1     updates\n"
       "Obsoleting Packages\n"
       "grub2-tools.x86_64     1:2.02-150.el8    baseos\n"
       "    grub2-tools.x86_64     1:2.02-148.el8    @baseos\n",
       1},
      {"Security: kernel-core-4.18.0-513.11.1.el8_9.x86_64 is an installed security update\n"
       "acme-agent.noarch    2.0-1     updates\n",
       1},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd::CountYumUpdates(c.text), c.count) << c.text;
}

// The three answers of each family from the commands' replies, and the lines logged.
class Assessment : public ::testing::Test {
 protected:
  std::vector<std::string> Assess(const std::string& distribution,
                                  const std::map<std::string, Reply>& replies, cmd::PatchState* state) {
    runner_.Answer([replies](const std::string& line) {
      const auto it = replies.find(line);
      return it == replies.end() ? Exits(97, "unexpected command") : it->second;
    });
    runner_.ClearCalls();
    util::exec::RunnerScope scope(runner_);
    const std::string result = dir_ / "state";
    const testsupport::Ended e = RunToExit([&] {
      const cmd::PatchState s =
          cmd::AssessPatchStateFrom(distribution, dir_ / "proc", dir_ / "reboot-required");
      testsupport::WriteFile(result, (s.pending ? std::to_string(*s.pending) : "?") + " " +
                                         (s.reboot_required ? (*s.reboot_required ? "yes" : "no") : "?") +
                                         " " + std::to_string(s.stale_processes) + " " +
                                         std::to_string(s.pending_held) + " " +
                                         std::to_string(s.pending_phased));
    });
    EXPECT_EQ(e.status, testsupport::kReturned);
    const std::string text = testsupport::ReadFile(result);
    std::istringstream in(text);
    std::string pending, reboot;
    long long stale = 0;
    in >> pending >> reboot >> stale >> state->pending_held >> state->pending_phased;
    state->pending = pending == "?" ? std::nullopt : std::optional<long long>(std::stoll(pending));
    state->reboot_required = reboot == "?" ? std::nullopt : std::optional<bool>(reboot == "yes");
    return Messages(e.err);
  }

  void SetUp() override { ASSERT_EQ(::mkdir((dir_ / "proc").c_str(), 0755), 0); }

  testsupport::TempDir dir_{"assess"};
  testsupport::FakeRunner runner_;
};

TEST_F(Assessment, EachFamilyAsksItsCommands) {
  const struct {
    const char* name;
    const char* distribution;
    bool reboot_flag;
    std::map<std::string, Reply> replies;
    std::optional<long long> pending;
    std::optional<bool> reboot;
    std::vector<std::string> calls;
  } cases[] = {
      {"debian, flag present",
       "debian",
       true,
       {{kAptList, Succeeds("Listing...\nacme/stable 2.0 all [upgradable from: 1.0]\n")},
        {kAptHolds, Succeeds()},
        {"apt-cache policy acme", Succeeds()}},
       1,
       true,
       {kAptList, kAptHolds, "apt-cache policy acme"}},
      {"ubuntu, no flag", "ubuntu", false, {{kAptList, Succeeds("Listing...\n")}}, 0, false, {kAptList}},
      {"debian, apt fails",
       "debian",
       false,
       {{kAptList, Exits(100, "E: oops\n")}},
       std::nullopt,
       false,
       {kAptList}},
      {"debian, apt killed",
       "debian",
       false,
       {{kAptList, Signalled("killed")}},
       std::nullopt,
       false,
       {kAptList}},
      {"sles, reboot needed",
       "sles",
       false,
       {{kZypperList, Succeeds(kZypperXml)},
        {kZypperLocks, Succeeds()},
        {kZypperReboot, Exits(102, kZypperRebootYes)}},
       3,
       true,
       {kZypperList, kZypperLocks, kZypperReboot}},
      {"sles, none",
       "sles",
       false,
       {{kZypperList, Succeeds(kZypperXml)},
        {kZypperLocks, Succeeds()},
        {kZypperReboot, Succeeds(kZypperRebootNo)}},
       3,
       false,
       {kZypperList, kZypperLocks, kZypperReboot}},
      // The status without the words is not the answer.
      {"sles, 102 without its words",
       "sles",
       false,
       {{kZypperList, Succeeds(kZypperXml)},
        {kZypperLocks, Succeeds()},
        {kZypperReboot, Exits(102, "Unexpected situation!\n")}},
       3,
       std::nullopt,
       {kZypperList, kZypperLocks, kZypperReboot}},
      {"sles, 0 without its words",
       "sles",
       false,
       {{kZypperList, Succeeds(kZypperXml)}, {kZypperLocks, Succeeds()}, {kZypperReboot, Succeeds()}},
       3,
       std::nullopt,
       {kZypperList, kZypperLocks, kZypperReboot}},
      // SLES 12's zypper has no needs-rebooting.
      {"sles 12",
       "sles",
       false,
       {{kZypperList, Exits(104, "<stream>\n")},
        {kZypperReboot, Exits(1, "Unknown command 'needs-rebooting'\n")}},
       std::nullopt,
       std::nullopt,
       {kZypperList, kZypperReboot}},
      {"rhel, updates, reboot",
       "rhel",
       false,
       {{kYumCheck, Exits(100, "\nacme-agent.noarch 2.0-1 updates\n")},
        {kYumCheckKept, Exits(100, "\nacme-agent.noarch 2.0-1 updates\n")},
        {kNeedsRestarting, Exits(1, kDnfRebootYes)}},
       1,
       true,
       {kYumCheck, kYumCheckKept, kNeedsRestarting}},
      {"rhel, none",
       "rhel",
       false,
       {{kYumCheck, Succeeds()}, {kNeedsRestarting, Succeeds(kDnfRebootNo)}},
       0,
       false,
       {kYumCheck, kNeedsRestarting}},
      {"centos 7, yum-utils: reboot",
       "centos",
       false,
       {{kYumCheck, Succeeds()}, {kNeedsRestarting, Exits(1, kYumUtilsRebootYes)}},
       0,
       true,
       {kYumCheck, kNeedsRestarting}},
      {"centos 7, yum-utils: none",
       "centos",
       false,
       {{kYumCheck, Succeeds()}, {kNeedsRestarting, Succeeds(kYumUtilsRebootNo)}},
       0,
       false,
       {kYumCheck, kNeedsRestarting}},
      // dnf's other errors exit 1 too: a malformed configuration is no answer.
      {"rhel, dnf's configuration error",
       "rhel",
       false,
       {{kYumCheck, Exits(1, kDnfConfigError)}, {kNeedsRestarting, Exits(1, kDnfConfigError)}},
       std::nullopt,
       std::nullopt,
       {kYumCheck, kNeedsRestarting}},
      {"rhel, exit 1 with nothing said",
       "rhel",
       false,
       {{kYumCheck, Succeeds()}, {kNeedsRestarting, Exits(1)}},
       0,
       std::nullopt,
       {kYumCheck, kNeedsRestarting}},
      {"rhel, exit 0 with nothing said",
       "rhel",
       false,
       {{kYumCheck, Succeeds()}, {kNeedsRestarting, Succeeds()}},
       0,
       std::nullopt,
       {kYumCheck, kNeedsRestarting}},
      {"rhel, the words of yes with exit 0",
       "rhel",
       false,
       {{kYumCheck, Succeeds()}, {kNeedsRestarting, Succeeds(kDnfRebootYes)}},
       0,
       std::nullopt,
       {kYumCheck, kNeedsRestarting}},
      {"rhel, yum fails, needs-restarting not installed",
       "rhel",
       false,
       {{kYumCheck, Exits(1, "Error: Cache-only enabled but no cache for 'updates'\n")},
        {kNeedsRestarting, NotFound("needs-restarting")}},
       std::nullopt,
       std::nullopt,
       {kYumCheck, kNeedsRestarting}},
      {"rhel, needs-restarting fails",
       "rhel",
       false,
       {{kYumCheck, Succeeds()}, {kNeedsRestarting, Exits(2)}},
       0,
       std::nullopt,
       {kYumCheck, kNeedsRestarting}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir_ / "reboot-required").c_str());
    if (c.reboot_flag) testsupport::WriteFile(dir_ / "reboot-required", "*** System restart required ***\n");
    cmd::PatchState state;
    const std::vector<std::string> log = Assess(c.distribution, c.replies, &state);
    EXPECT_EQ(state.pending, c.pending);
    EXPECT_EQ(state.reboot_required, c.reboot);
    EXPECT_THAT(runner_.Calls(), ElementsAreArray(c.calls));
    EXPECT_THAT(log,
                ElementsAre("Updates still pending: " + (c.pending ? std::to_string(*c.pending) : "unknown"),
                            std::string("Reboot required by the distribution: ") +
                                (c.reboot ? (*c.reboot ? "yes" : "no") : "unknown"),
                            "Processes using replaced files: 0"));
  }
}

// apt-cache policy as apt 2.6 prints it (LC_ALL=C): acme-tool's candidate
// is phased, acme-legacy's is not (an older version of it is).
const char* kAptPolicy =
    "acme-tool:\n  Installed: 1.0\n  Candidate: 2.0\n  Version table:\n"
    "     2.0 500 (phased 0%)\n        500 file:/srv/repo/updates ./ Packages\n"
    " *** 1.0 100\n        100 /var/lib/dpkg/status\n"
    "acme-legacy:\n  Installed: 1.0\n  Candidate: 3.0\n  Version table:\n"
    "     3.0 500\n        500 file:/srv/repo/updates ./ Packages\n"
    "     2.0 500 (phased 10%)\n        500 file:/srv/repo/updates ./ Packages\n"
    " *** 1.0 100\n        100 /var/lib/dpkg/status\n";

TEST_F(Assessment, PendingUpdatesByWhyTheyArePending) {
  const std::string apt_list =
      "Listing...\nacme-agent/stable 2.0 all [upgradable from: 1.0]\n"
      "acme-tool/stable 2.0 all [upgradable from: 1.0]\n"
      "acme-legacy/stable 3.0 all [upgradable from: 1.0]\n";
  const std::string policy = "apt-cache policy acme-tool acme-legacy";
  const char* zypper_locks =
      "\n# | Name       | Type    | Repository\n--+------------+---------+-----------\n"
      "1 | acme-*     | package | (any)\n2 | kernel-default < 5 | package | (any)\n";
  const std::string yum_all = "\nacme-agent.noarch 2.0-1 updates\nopenssl.x86_64 1:3.0.7-2 baseos\n";
  const struct {
    const char* name;
    const char* distribution;
    std::map<std::string, Reply> replies;
    long long pending, held, phased;
    std::vector<std::string> calls;
  } cases[] = {
      {"debian: a hold, a phased update, one kept back",
       "ubuntu",
       {{kAptList, Succeeds(apt_list)},
        {kAptHolds, Succeeds("acme-agent\nlibc6:i386\n")},
        {policy, Succeeds(kAptPolicy)}},
       3,
       1,
       1,
       {kAptList, kAptHolds, policy}},
      {"debian: the queries fail: other",
       "debian",
       {{kAptList, Succeeds(apt_list)},
        {kAptHolds, Exits(100)},
        {"apt-cache policy acme-agent acme-tool acme-legacy", Exits(100)}},
       3,
       0,
       0,
       {kAptList, kAptHolds, "apt-cache policy acme-agent acme-tool acme-legacy"}},
      {"debian: apt 1.6 has no phasing",
       "ubuntu",
       {{kAptList, Succeeds(apt_list)},
        {kAptHolds, Succeeds()},
        {"apt-cache policy acme-agent acme-tool acme-legacy",
         Succeeds("acme-tool:\n  Installed: 1.0\n  Candidate: 2.0\n  Version table:\n     2.0 500\n")}},
       3,
       0,
       0,
       {kAptList, kAptHolds, "apt-cache policy acme-agent acme-tool acme-legacy"}},
      {"debian: nothing pending, nothing asked",
       "debian",
       {{kAptList, Succeeds("Listing...\n")}},
       0,
       0,
       0,
       {kAptList}},
      {"sles: a lock's glob, a lock with a version condition",
       "sles",
       {{kZypperList, Succeeds(kZypperXml)},
        {kZypperLocks, Succeeds(zypper_locks)},
        {kZypperReboot, Succeeds(kZypperRebootNo)}},
       3,
       2,
       0,
       {kZypperList, kZypperLocks, kZypperReboot}},
      {"sles: no locks",
       "sles",
       {{kZypperList, Succeeds(kZypperXml)},
        {kZypperLocks, Succeeds("\nThere are no package locks defined.\n\n")},
        {kZypperReboot, Succeeds(kZypperRebootNo)}},
       3,
       0,
       0,
       {kZypperList, kZypperLocks, kZypperReboot}},
      {"rhel: an exclude keeps one back",
       "rhel",
       {{kYumCheck, Exits(100, yum_all)},
        {kYumCheckKept, Exits(100, "\nopenssl.x86_64 1:3.0.7-2 baseos\n")},
        {kNeedsRestarting, Succeeds(kDnfRebootNo)}},
       2,
       1,
       0,
       {kYumCheck, kYumCheckKept, kNeedsRestarting}},
      {"rhel: every update excluded",
       "rhel",
       {{kYumCheck, Exits(100, yum_all)},
        {kYumCheckKept, Succeeds()},
        {kNeedsRestarting, Succeeds(kDnfRebootNo)}},
       2,
       2,
       0,
       {kYumCheck, kYumCheckKept, kNeedsRestarting}},
      {"rhel: the second query fails: other",
       "rhel",
       {{kYumCheck, Exits(100, yum_all)},
        {kYumCheckKept, Exits(1, "Error: oops\n")},
        {kNeedsRestarting, Succeeds(kDnfRebootNo)}},
       2,
       0,
       0,
       {kYumCheck, kYumCheckKept, kNeedsRestarting}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cmd::PatchState state;
    const std::vector<std::string> log = Assess(c.distribution, c.replies, &state);
    EXPECT_EQ(state.pending, c.pending);
    EXPECT_EQ(state.pending_held, c.held);
    EXPECT_EQ(state.pending_phased, c.phased);
    EXPECT_THAT(runner_.Calls(), ElementsAreArray(c.calls));
    // The line stays the total.
    EXPECT_EQ(log.at(0), "Updates still pending: " + std::to_string(c.pending));
  }
}

TEST(AssessEnvironment, TheReasonQueriesRunUntranslated) {
  testsupport::TempDir dir("assess-env");
  ASSERT_EQ(::mkdir((dir / "proc").c_str(), 0755), 0);
  ::setenv("LC_ALL", "fr_FR.UTF-8", 1);
  testsupport::FakeRunner runner({"LC_ALL"});
  runner.Answer([](const std::string& line) {
    return line == kAptList ? Succeeds("acme-agent/stable 2.0 all [pouvant être mis à jour depuis : 1.0]\n")
                            : Succeeds();
  });
  RunToExit([&] { cmd::AssessPatchStateFrom("debian", dir / "proc", dir / "reboot-required"); });
  ::unsetenv("LC_ALL");
  EXPECT_THAT(runner.Calls(), ElementsAre(kAptList + " LC_ALL=fr_FR.UTF-8", kAptHolds + " LC_ALL=C",
                                          "apt-cache policy acme-agent LC_ALL=C"));
}

TEST_F(Assessment, ProcessesAndTheirServicesAreLogged) {
  for (const auto& [pid, unit] : std::map<std::string, std::string>{
           {"10", "nginx.service"}, {"11", "cron.service"}, {"12", "nginx.service"}, {"13", ""}}) {
    const std::string dir = dir_ / ("proc/" + pid);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    testsupport::WriteFile(dir + "/maps", "1000-2000 r-xp 00000000 fd:01 5 /usr/lib/libssl.so.3 (deleted)\n");
    testsupport::WriteFile(dir + "/cgroup", "0::/system.slice/" + (unit.empty() ? "x.scope" : unit) + "\n");
  }
  cmd::PatchState state;
  const std::vector<std::string> log = Assess("ubuntu", {{kAptList, Succeeds()}}, &state);
  EXPECT_THAT(log, ElementsAre("Updates still pending: 0", "Reboot required by the distribution: no",
                               "Processes using replaced files: 4",
                               "Services using replaced files: cron.service nginx.service"));
}

// The reboot questions run untranslated; every other command, and the
// program afterwards, keeps the process's own environment.
TEST(AssessEnvironment, TheRebootQuestionRunsUntranslated) {
  for (const char* distribution : {"sles", "rhel"}) {
    SCOPED_TRACE(distribution);
    testsupport::TempDir dir{"assess-env"};
    ASSERT_EQ(::mkdir((dir / "proc").c_str(), 0755), 0);
    testsupport::FakeRunner runner({"LC_ALL", "LANGUAGE"});
    const testsupport::Ended e = RunToExit([&] {
      ::setenv("LC_ALL", "de_DE.UTF-8", 1);
      ::setenv("LANGUAGE", "de:en", 1);
      cmd::AssessPatchStateFrom(distribution, dir / "proc", dir / "reboot-required");
      const char* lc_all = std::getenv("LC_ALL");
      const char* language = std::getenv("LANGUAGE");
      std::_Exit(lc_all != nullptr && std::string(lc_all) == "de_DE.UTF-8" && language != nullptr &&
                         std::string(language) == "de:en"
                     ? 0
                     : 3);
    });
    EXPECT_EQ(e.status, 0) << "the environment is not put back";
    const std::string kept = " LC_ALL=de_DE.UTF-8 LANGUAGE=de:en";
    const std::string untranslated = " LC_ALL=C LANGUAGE unset";
    if (std::string(distribution) == "sles") {
      EXPECT_THAT(runner.Calls(), ElementsAre(kZypperList + kept, kZypperReboot + untranslated));
    } else {
      EXPECT_THAT(runner.Calls(), ElementsAre(kYumCheck + kept, kNeedsRestarting + untranslated));
    }
  }
}

}  // namespace
