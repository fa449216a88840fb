#include "util/file.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

TEST(ReadFile, ContentsOrTheSystemsReason) {
  EXPECT_EQ(util::ReadFile("/nonexistent/cert.pem").error(),
            "open /nonexistent/cert.pem: no such file or directory");
  EXPECT_EQ(util::ReadFile("/").error(), "read /: is a directory");
  EXPECT_EQ(util::ReadFile("/dev/null").value(), "");
  // Longer than one read, with bytes a text read could alter.
  const testsupport::TempDir dir("file");
  std::string text;
  for (int i = 0; i < 5000; ++i) text += std::string("a\0\r\n", 4);
  EXPECT_EQ(util::ReadFile(dir.Write("f", text)).value(), text);
}

}  // namespace
