/*
 * Tests loading an os-release style key/value file into the process environment, and the presence
 * checks for PUPPETCERT, PUPPETPRIVKEY and NAME. The HostEnv fixture writes the file into a
 * scratch directory. Paths that end the process run as death tests, so each one can be matched on
 * exit status 1 and a single timestamped log line.
 */
#include "util/host/env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/regex.h"
#include "tests/support/saved_env.h"
#include "tests/support/temp_dir.h"

namespace {

// Each expected log line starts with this date and time prefix: a four-digit year, then month and
// day separated by slashes, then hours, minutes and seconds separated by colons, then a space.
const std::string kLogPrefix = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

using testsupport::EscapeRegex;

// Each test starts from the environment it found and gives it back.
class HostEnv : public ::testing::Test {
 protected:
  // Writes into the scratch directory at the same file that path_ names.
  void Write(const std::string& text) { dir_.Write("os-release", text); }

  testsupport::SavedEnvironment saved_;
  testsupport::TempDir dir_{"env"};
  // Built from dir_, so dir_ must stay declared above it, because members are initialised in
  // declaration order.
  const std::string path_ = dir_ / "os-release";
};

TEST_F(HostEnv, LoadAddsFileKeysAndKeepsPresentOnes) {
  ::setenv("ID", "centos", 1);
  ::setenv("VARIANT", "", 1);
  ::unsetenv("NAME");
  ::unsetenv("VERSION_ID");
  ::unsetenv("KSU_EXTRA.KEY");
  // ID is already "centos" and VARIANT is already set to empty, so the file's values must not
  // replace them. The quotes around "Rocky Linux" and "8.6" must be dropped.
  Write("NAME=\"Rocky Linux\"\nID=\"rocky\"\nVERSION_ID=\"8.6\"\nVARIANT=server\nKSU_EXTRA.KEY=x\n");
  util::host::LoadOSReleaseEnvFrom(path_);
  EXPECT_STREQ(std::getenv("NAME"), "Rocky Linux");
  EXPECT_STREQ(std::getenv("ID"), "centos");
  EXPECT_STREQ(std::getenv("VERSION_ID"), "8.6");
  EXPECT_STREQ(std::getenv("VARIANT"), "");
  EXPECT_STREQ(std::getenv("KSU_EXTRA.KEY"), "x");
}

TEST_F(HostEnv, LoadFailureIsOneFatalLine) {
  // Nothing has been written yet, so the file is missing.
  EXPECT_EXIT(
      util::host::LoadOSReleaseEnvFrom(path_), ::testing::ExitedWithCode(1),
      kLogPrefix + "Error loading \\.env file:open " + EscapeRegex(path_) + ": no such file or directory\n$");
  Write("NAME=x\nID=\"rhel\n");
  EXPECT_EXIT(util::host::LoadOSReleaseEnvFrom(path_), ::testing::ExitedWithCode(1),
              kLogPrefix + "Error loading \\.env file:unterminated quoted value \"rhel\n$");
  Write("NAME=x\nBAD KEY=1\n");
  EXPECT_EXIT(
      util::host::LoadOSReleaseEnvFrom(path_), ::testing::ExitedWithCode(1),
      kLogPrefix +
          "Error loading \\.env file:unexpected character \" \" in variable name near \"BAD KEY=1\"\n$");
}

// An empty PUPPETCERT or PUPPETPRIVKEY counts as not set, but an empty NAME passes; only an unset
// NAME fails. The certificate is checked before the key, and both are checked before NAME.
TEST_F(HostEnv, PresenceChecks) {
  struct Case {
    const char* cert;  // nullptr: unset
    const char* key;
    const char* name;
    const char* line;  // nullptr: the checks pass
  } cases[] = {
      {"/c.pem", "/k.pem", "Debian", nullptr},
      {"/c.pem", "/k.pem", "", nullptr},
      {"", "/k.pem", "Debian", "PUPPETCERT env variable not set"},
      {"", "", "Debian", "PUPPETCERT env variable not set"},
      {"/c.pem", "", "Debian", "PUPPETPRIVKEY env variable not set"},
      {nullptr, nullptr, "Debian", "PUPPETCERT env variable not set"},
      {nullptr, "/k.pem", "Debian", "PUPPETCERT env variable not set"},
      {"/c.pem", nullptr, "Debian", "PUPPETPRIVKEY env variable not set"},
      {"/c.pem", nullptr, nullptr, "PUPPETPRIVKEY env variable not set"},
      {"/c.pem", "/k.pem", nullptr, "NAME env variable not set"},
  };
  for (const auto& c : cases) {
    const std::pair<const char*, const char*> vars[] = {
        {"PUPPETCERT", c.cert}, {"PUPPETPRIVKEY", c.key}, {"NAME", c.name}};
    for (const auto& [name, value] : vars) {
      if (value == nullptr) {
        ::unsetenv(name);
      } else {
        ::setenv(name, value, 1);
      }
    }
    // The final exit(0) lets a passing run show up as status 0, because EXPECT_EXIT fails when its
    // statement returns.
    const auto checks = [] {
      util::host::CheckPuppetEnv();
      util::host::CheckOSNameEnv();
      std::exit(0);
    };
    if (c.line == nullptr) {
      // "^$" requires that nothing at all was written to standard error.
      EXPECT_EXIT(checks(), ::testing::ExitedWithCode(0), "^$") << c.cert << " " << c.key << " " << c.name;
    } else {
      EXPECT_EXIT(checks(), ::testing::ExitedWithCode(1), kLogPrefix + c.line + "\n$") << c.line;
    }
  }
}

}  // namespace
