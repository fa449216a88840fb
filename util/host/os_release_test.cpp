/*
 * Tests the version table, the distribution check and the CA certificate step against a
 * FakeRunner, which records each command line and answers with a canned Reply. The Distribution
 * fixture gives query lines (those starting with "rpm " or "dpkg-query ") one reply and every
 * other line another. Each reply gets noise appended, so the tests can show that SupportedOS lets
 * none of that output through. TakeLog returns and clears the recorded commands, so each case sees
 * only its own. Rejections run as death tests and are matched on one log line.
 */
#include "util/host/os_release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fake_runner.h"
#include "tests/support/saved_env.h"
#include "util/cert.h"

namespace {

const std::string kLogPrefix = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Each expected command ends in a newline, because TakeLog joins the recorded calls one per line.
const std::string kRpmQuery = "rpm -q ca-certificates openssl\n";
const std::string kYumInstall = "yum install -y ca-certificates openssl\n";
const std::string kSuseQuery =
    "rpm -q ca-certificates openssl ca-certificates-cacert ca-certificates-mozilla\n";
const std::string kZypperInstall =
    "zypper install -y ca-certificates openssl ca-certificates-cacert ca-certificates-mozilla\n";
const std::string kDpkgQuery = "dpkg-query -W ca-certificates openssl\n";
// Both apt commands, in the order they run.
const std::string kAptInstall = "apt update\napt install -y ca-certificates\n";

using testsupport::Exits;
using testsupport::NotFound;
using testsupport::Reply;
using testsupport::Signalled;
using testsupport::Succeeds;

// A null value unsets the variable, so cases can tell unset apart from empty.
void SetOrUnset(const char* name, const char* value) {
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
}

bool IsQuery(const std::string& line) {
  // rfind(prefix, 0) == 0 is a starts-with test. The trailing spaces keep "rpmx" or
  // "dpkg-query-foo" from counting as queries.
  return line.rfind("rpm ", 0) == 0 || line.rfind("dpkg-query ", 0) == 0;
}

// The package tools through an in-process runner, so no real one can be
// reached: queries answer with one reply, installs with another, and both
// write noise that must not show.
class Distribution : public ::testing::Test {
 protected:
  void Tools(const Reply& query, const Reply& install) {
    runner_.Answer([=](const std::string& line) {
      // A fresh copy for each call: the lambda's captured replies stay unchanged, so the noise
      // never builds up across calls.
      Reply reply = IsQuery(line) ? query : install;
      reply.stream += "noise of " + line + "\n";
      return reply;
    });
  }

  // The commands run since the last look, one line each.
  std::string TakeLog() {
    std::string text;
    for (const std::string& call : runner_.Calls()) text += call + "\n";
    // Clearing here makes the next TakeLog hold only commands run after this one.
    runner_.ClearCalls();
    return text;
  }

  testsupport::SavedEnvironment saved_;
  testsupport::FakeRunner runner_;
};

// The table must hold exactly these nine rows, with no extras.
TEST(OSReleaseTable, HoldsTheNineVersionRows) {
  const std::map<std::string, std::string> want = {
      {"redhat7", "7"},      {"redhat8", "8"},      {"redhat9", "9"},
      {"suse12", "12"},      {"suse15", "15"},      {"ubuntu18", "18.04"},
      {"ubuntu20", "20.04"}, {"ubuntu22", "22.04"}, {"debian11", "11"},
  };
  EXPECT_EQ(util::host::osReleaseMajorVersion, want);
}

// The text is not parsed as a number: "08" stays "08", "7..1" gives "7", and ".5" gives an empty
// string.
TEST_F(Distribution, MajorReleaseIsTheTextBeforeTheFirstDot) {
  struct Case {
    const char* version;  // nullptr: unset
    std::string want;
  } cases[] = {
      {"8.6", "8"}, {"15", "15"}, {"22.04", "22"}, {"22.04.3", "22"}, {"7..1", "7"},
      {".5", ""},   {"08", "08"}, {"", ""},        {nullptr, ""},
  };
  for (const auto& c : cases) {
    SetOrUnset("VERSION_ID", c.version);
    EXPECT_EQ(util::host::GetMajorRelease(), c.want) << (c.version ? c.version : "(unset)");
  }
}

// Rejected cases expect no recorded command, because the version check ends the run before any
// query. Accepted cases expect exactly one query, because the query succeeds.
TEST_F(Distribution, AcceptsOnlyListedDistributionsAndVersions) {
  struct Case {
    const char* id;  // nullptr: unset
    const char* version;
    const char* line;   // nullptr: accepted
    std::string query;  // what an accepted one runs
  } cases[] = {
      {"rhel", "7", nullptr, kRpmQuery},
      {"rhel", "8.6", nullptr, kRpmQuery},
      {"rhel", "9", nullptr, kRpmQuery},
      {"centos", "7.9.2009", nullptr, kRpmQuery},
      {"rhel", "10.0", "Unknown RedHat distribution", ""},
      {"rhel", "6.10", "Unknown RedHat distribution", ""},
      {"rhel", "08", "Unknown RedHat distribution", ""},
      {"centos", nullptr, "Unknown RedHat distribution", ""},
      {"centos", "", "Unknown RedHat distribution", ""},
      {"sles", "15.5", nullptr, kSuseQuery},
      {"sles", "15", nullptr, kSuseQuery},
      {"sles", "12.5", nullptr, kSuseQuery},
      {"sles", "16.0", "Unknown Suse distribution", ""},
      {"sles", "11.4", "Unknown Suse distribution", ""},
      {"ubuntu", "22.04", nullptr, kDpkgQuery},
      {"ubuntu", "18.04", nullptr, kDpkgQuery},
      {"ubuntu", "20.04", nullptr, kDpkgQuery},
      {"ubuntu", "11", nullptr, kDpkgQuery},
      {"ubuntu", "22.04.3", "Unknown Ubuntu distribution", ""},
      {"ubuntu", "24.04", "Unknown Ubuntu distribution", ""},
      {"ubuntu", "22", "Unknown Ubuntu distribution", ""},
      {"debian", "11", nullptr, kDpkgQuery},
      {"debian", "20.04", nullptr, kDpkgQuery},
      {"debian", "22.04", nullptr, kDpkgQuery},
      {"debian", "12", "Unknown Ubuntu distribution", ""},
      {"debian", nullptr, "Unknown Ubuntu distribution", ""},
      {"RHEL", "8", "Unknown distribution", ""},
      {"centos ", "7", "Unknown distribution", ""},
      {"fedora", "38", "Unknown distribution", ""},
      {"opensuse-leap", "15.5", "Unknown distribution", ""},
      {"", "8", "Unknown distribution", ""},
      {nullptr, "8", "Unknown distribution", ""},
  };
  // Succeeding queries mean that no install line ever joins the log in this test.
  Tools(Succeeds(), Succeeds());
  for (const auto& c : cases) {
    SetOrUnset("ID", c.id);
    SetOrUnset("VERSION_ID", c.version);
    const std::string what = std::string(c.id ? c.id : "(unset)") + " " + (c.version ? c.version : "(unset)");
    // Exiting with 0 makes an accepted run visible as an exit, which EXPECT_EXIT needs.
    const auto supported = [] {
      util::host::SupportedOS();
      std::exit(0);
    };
    if (c.line == nullptr) {
      // An empty standard error shows that the query's noise was not passed on.
      EXPECT_EXIT(supported(), ::testing::ExitedWithCode(0), "^$") << what;
    } else {
      EXPECT_EXIT(supported(), ::testing::ExitedWithCode(1), kLogPrefix + c.line + "\n$") << what;
    }
    // Read after each case, inside or outside the death test, so the next case starts with an
    // empty log.
    EXPECT_EQ(TakeLog(), c.query) << what;
  }
}

// A non-zero query status, whether 1 or 100, leads to the install lines. A query reported as
// signalled leaves only the query line, because its exit status is not taken as a failure.
TEST_F(Distribution, CaCertificateStepRunsInstallsOnlyAfterAFailedQuery) {
  struct Case {
    const char* id;
    const char* version;
    Reply query;
    std::string ran;
  } cases[] = {
      {"rhel", "8.6", Succeeds(), kRpmQuery},
      {"rhel", "8.6", Exits(1), kRpmQuery + kYumInstall},
      {"centos", "7", Exits(1), kRpmQuery + kYumInstall},
      {"centos", "9", Exits(100), kRpmQuery + kYumInstall},
      {"sles", "15.5", Succeeds(), kSuseQuery},
      {"sles", "12", Exits(1), kSuseQuery + kZypperInstall},
      {"debian", "11", Succeeds(), kDpkgQuery},
      {"debian", "11", Exits(1), kDpkgQuery + kAptInstall},
      {"ubuntu", "22.04", Exits(1), kDpkgQuery + kAptInstall},
      {"ubuntu", "20.04", Signalled("killed"), kDpkgQuery},
  };
  for (const auto& c : cases) {
    Tools(c.query, Exits(1));  // failing installs: apt's second command runs all the same
    ::setenv("ID", c.id, 1);
    ::setenv("VERSION_ID", c.version, 1);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Called in-process, not in a death test, because every case here is accepted. Standard output
    // and error are captured around it to check that both stay empty.
    util::host::SupportedOS();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The reply's error text labels a failing case.
    const std::string what = std::string(c.id) + " query " + c.query.outcome.error;
    EXPECT_EQ(TakeLog(), c.ran) << what;
    EXPECT_EQ(out, "") << what;
    EXPECT_EQ(err, "") << what;
  }
}

// A query tool that cannot be found reads as installed, so the expected log holds the query and no
// install line.
TEST_F(Distribution, MissingQueryToolCountsAsInstalled) {
  struct Case {
    const char* id;
    const char* version;
    const char* tool;
    std::string query;
  } cases[] = {{"rhel", "9", "rpm", kRpmQuery},
               {"sles", "15", "rpm", kSuseQuery},
               {"debian", "11", "dpkg-query", kDpkgQuery}};
  for (const auto& c : cases) {
    Tools(NotFound(c.tool), Succeeds());
    ::setenv("ID", c.id, 1);
    ::setenv("VERSION_ID", c.version, 1);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    util::host::SupportedOS();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.id;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.id;
    EXPECT_EQ(TakeLog(), c.query) << c.id;  // and no install
  }
}

// Of these five outcomes, only a plain non-zero exit (Exits(3)) reports the packages as missing.
TEST_F(Distribution, IsCaCertificateInstalledFollowsTheRunnerExitStatus) {
  const struct {
    Reply query;
    bool installed;
  } cases[] = {
      {Succeeds(), true},
      {Exits(3), false},
      {NotFound("rpm"), true},  // a query that cannot start counts as installed
      {Reply{{util::exec::Failure::kSplit, "cannot split command line", 0}, ""}, true},
      {Signalled("killed"), true},
  };
  for (const auto& c : cases) {
    Tools(c.query, Succeeds());
    // The command text is arbitrary here; TakeLog confirms it ran exactly once.
    EXPECT_EQ(util::host::IsCaCertificateInstalled("rpm -q x"), c.installed) << c.query.outcome.error;
    EXPECT_EQ(TakeLog(), "rpm -q x\n");
  }
}

}  // namespace
