/*
 * Tests the passwd lookup and the root check against a scratch passwd file. SetUp records the real
 * user id and sets USER and HOME, so the fallback yields "env-user" unless a case changes them.
 * Entry builds a well-formed line for that id, and the cases vary one field at a time around it.
 */
#include "util/host/user.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/saved_env.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kLogPrefix = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Each test gets a scratch passwd path and the environment back as it was.
class CurrentUser : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken from getuid(), the same id that CurrentUserName compares against.
    uid_ = std::to_string(::getuid());
    ::setenv("USER", "env-user", 1);
    ::setenv("HOME", "/home/env-user", 1);
  }
  void Write(const std::string& text) { dir_.Write("passwd", text); }
  // A passwd entry for our user id with the given name.
  std::string Entry(const std::string& name) const {
    // For example, Entry("alice") with uid 1000 gives
    // "alice:x:1000:1000:gecos:/home/alice:/bin/sh\n", which has seven fields and numeric ids.
    return name + ":x:" + uid_ + ":" + uid_ + ":gecos:/home/" + name + ":/bin/sh\n";
  }

  testsupport::SavedEnvironment saved_;
  testsupport::TempDir dir_{"user"};
  // Depends on dir_ being declared above it, because members are initialised in declaration order.
  const std::string path_ = dir_ / "passwd";
  std::string uid_;
};

// Trap lines come before the real entry: ids such as uid + "0" or "0" + uid differ as text,
// "short" has six fields, and "bare::uid:0:::" still has seven. A gid of "-1" counts as a number.
TEST_F(CurrentUser, FirstUsableEntryWithOurUserIdGivesTheName) {
  const std::string u = uid_;
  struct Case {
    std::string what;
    std::string passwd;
    std::string want;
  } cases[] = {
      {"plain entry", Entry("alice"), "alice"},
      {"first match wins", Entry("first") + Entry("second"), "first"},
      {"other ids are passed over",
       "other:x:" + u + "0:0::/:/bin/sh\n0" + u + ":x:0" + u + ":0::/:/bin/sh\n" + Entry("alice"), "alice"},
      {"blank and comment lines", "\n#" + Entry("commented") + Entry("alice"), "alice"},
      {"fewer than seven fields", "short:x:" + u + ":0:gecos:/home\n" + Entry("alice"), "alice"},
      {"more than seven fields still count", "long:x:" + u + ":0:g:/h:/bin/sh:extra\n", "long"},
      {"empty name", ":x:" + u + ":0:g:/h:/bin/sh\n" + Entry("alice"), "alice"},
      {"NIS + and - names", Entry("+nis") + Entry("-nis") + Entry("alice"), "alice"},
      {"non-numeric gid", "badgid:x:" + u + ":staff:g:/h:/bin/sh\n" + Entry("alice"), "alice"},
      {"empty gid", "nogid:x:" + u + "::g:/h:/bin/sh\n" + Entry("alice"), "alice"},
      {"signed gid is a number", "signed:x:" + u + ":-1:g:/h:/bin/sh\n", "signed"},
      {"empty passwd fields other than ids", "bare::" + u + ":0:::\n", "bare"},
      {"no entry falls back to $USER", "root:x:" + u + "1:0::/:/bin/sh\n", "env-user"},
      {"empty file falls back to $USER", "", "env-user"},
  };
  for (const auto& c : cases) {
    Write(c.passwd);
    const auto got = util::host::CurrentUserName(path_);
    // ASSERT stops the loop at the first lookup error, so later cases do not report on top of it.
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error();
    EXPECT_EQ(got.value(), c.want) << c.what;
  }
}

TEST_F(CurrentUser, UnreadableFileFallsBackToUser) {
  // A file that cannot be opened yields no lines, which leads to the $USER fallback.
  const auto got = util::host::CurrentUserName(dir_ / "missing");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), "env-user");
}

// An unset variable and an empty one give the same message.
TEST_F(CurrentUser, FallbackNeedsBothUserAndHome) {
  struct Case {
    const char* user;  // nullptr: unset
    const char* home;
    std::string missing;
  } cases[] = {
      {nullptr, "/home/x", "$USER is"},
      {"", "/home/x", "$USER is"},
      {"x", nullptr, "$HOME is"},
      {"x", "", "$HOME is"},
      {nullptr, nullptr, "$USER and $HOME are"},
      {"", "", "$USER and $HOME are"},
  };
  // The id uid + "9" never equals the real id as text, so every case reaches the fallback.
  Write("nobody:x:" + uid_ + "9:0::/:/bin/sh\n");
  for (const auto& c : cases) {
    if (c.user == nullptr)
      ::unsetenv("USER");
    else
      ::setenv("USER", c.user, 1);
    if (c.home == nullptr)
      ::unsetenv("HOME");
    else
      ::setenv("HOME", c.home, 1);
    const auto got = util::host::CurrentUserName(path_);
    ASSERT_FALSE(got.ok()) << c.missing;
    EXPECT_EQ(got.error(), "current user lookup failed for user id " + uid_ + ": " + c.missing + " empty");
  }
}

// Accepts only exactly "root", whether it comes from the file or from $USER. With HOME unset, the
// fallback fails, and the lookup error itself becomes the fatal line.
TEST_F(CurrentUser, CheckUserAcceptsOnlyTheNameRoot) {
  const auto check = [this] {
    util::host::CheckUser(path_);
    std::exit(0);
  };
  Write(Entry("root"));
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "^$");
  Write(Entry("alice"));
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(1),
              kLogPrefix + "exiting, script needs to be run as root, current user is alice\n$");
  Write(Entry("Root"));
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(1),
              kLogPrefix + "exiting, script needs to be run as root, current user is Root\n$");
  Write("");
  ::setenv("USER", "root", 1);
  // HOME still holds the value from SetUp, so the $USER fallback gives "root".
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "^$");
  ::unsetenv("HOME");
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(1),
              kLogPrefix + "current user lookup failed for user id " + uid_ + ": \\$HOME is empty\n$");
}

}  // namespace
