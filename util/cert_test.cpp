#include "util/cert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/apisim/fixture.h"
#include "tests/support/temp_dir.h"
#include "util/file.h"
#include "util/pem.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

struct CN {
  std::string value;
  std::vector<std::string> log;
};

CN CommonName(const std::string& path) {
  CaptureStderr();
  CN cn;
  cn.value = util::GetCommonNameFromCertFile(path);
  cn.log = apisim::LogMessages(GetCapturedStderr());
  return cn;
}

std::string Text(const std::string& path) { return util::ReadFile(path).value(); }

TEST(GetCommonNameFromCertFile, TheSubjectCommonNameOfTheFirstBlock) {
  const CN cn = CommonName(apisim::Cert("client.pem"));
  EXPECT_EQ(cn.value, "host1.customer1.example");
  EXPECT_TRUE(cn.log.empty());
}

TEST(GetCommonNameFromCertFile, TextBeforeTheBlockAndItsLabelAreIgnored) {
  const testsupport::TempDir tmp("cert");
  const std::string& dir = tmp.path();
  std::string pem = Text(apisim::Cert("client-ec.pem"));
  pem.replace(pem.find("BEGIN CERTIFICATE"), 17, "BEGIN SOMETHING");
  pem.replace(pem.find("END CERTIFICATE"), 15, "END SOMETHING");
  testsupport::WriteFile(dir + "/cert.pem", "subject=CN = whatever\n" + pem);
  const CN cn = CommonName(dir + "/cert.pem");
  EXPECT_EQ(cn.value, "host1.customer1.example");
  EXPECT_TRUE(cn.log.empty());
}

TEST(GetCommonNameFromCertFile, NoCommonNameIsEmptyWithoutALine) {
  const CN cn = CommonName(apisim::Cert("nocn.pem"));
  EXPECT_EQ(cn.value, "");
  EXPECT_TRUE(cn.log.empty());
}

TEST(GetCommonNameFromCertFile, FailuresLogTheirStepAndGiveEmptyText) {
  const testsupport::TempDir tmp("cert");
  const std::string& dir = tmp.path();
  testsupport::WriteFile(dir + "/text.pem", "no pem here\n");
  // A private key first: only the first block counts, even with a certificate after it.
  testsupport::WriteFile(dir + "/key-first.pem",
                         Text(apisim::Cert("client.key")) + Text(apisim::Cert("client.pem")));
  testsupport::WriteFile(dir + "/garbage.pem",
                         "-----BEGIN CERTIFICATE-----\nZm9v\n-----END CERTIFICATE-----\n");

  ASSERT_EQ(::mkfifo((dir + "/fifo.pem").c_str(), 0644), 0);
  testsupport::WriteFile(dir + "/large.pem",
                         Text(apisim::Cert("client.pem")) + std::string(util::kCertFileLimit, '\n'));
  struct Case {
    std::string path;
    std::string line;  // as a prefix of the one line logged
  } cases[] = {
      {dir + "/missing.pem",
       "Failed to fetch hostcert: open " + dir + "/missing.pem: no such file or directory"},
      {dir, "Failed to fetch hostcert: " + dir + " is a directory, not a regular file"},
      // Neither blocks nor floods the run.
      {dir + "/fifo.pem", "Failed to fetch hostcert: " + dir + "/fifo.pem is a FIFO, not a regular file"},
      {"/dev/zero", "Failed to fetch hostcert: /dev/zero is a device, not a regular file"},
      {dir + "/large.pem", "Failed to fetch hostcert: " + dir + "/large.pem is larger than 1048576 bytes"},
      {dir + "/text.pem", "Failed to decode hostcert: "},
      {dir + "/key-first.pem", "Failed to parse hostcert: "},
      {dir + "/garbage.pem", "Failed to parse hostcert: "},
  };
  for (const Case& c : cases) {
    const CN cn = CommonName(c.path);
    EXPECT_EQ(cn.value, "") << c.path;
    ASSERT_EQ(cn.log.size(), 1u) << c.path;
    if (c.line.back() == ' ') {  // a prefix: the library's error text must follow it
      EXPECT_EQ(cn.log[0].substr(0, c.line.size()), c.line) << c.path;
      EXPECT_GT(cn.log[0].size(), c.line.size()) << c.path << ": error text after the colon";
    } else {
      EXPECT_EQ(cn.log[0], c.line) << c.path;
    }
  }
}

TEST(GetCustomerID, SecondLabelOrALoggedFailure) {
  struct Case {
    std::string certname;
    std::string customer;
    bool logged;
  } cases[] = {
      {"a.b.c", "b", false}, {"host1.customer1.example", "customer1", false},
      {"a.b", "b", false},   {"a..c", "", false},
      {".b", "b", false},    {"a.", "", false},
      {"nodot", "", true},   {"", "", true},
  };
  for (const Case& c : cases) {
    CaptureStderr();
    EXPECT_EQ(util::GetCustomerID(c.certname), c.customer) << c.certname;
    const std::vector<std::string> log = apisim::LogMessages(GetCapturedStderr());
    if (c.logged) {
      EXPECT_EQ(log, std::vector<std::string>{"In correct format for certname"}) << c.certname;
    } else {
      EXPECT_TRUE(log.empty()) << c.certname;
    }
  }
}

}  // namespace
