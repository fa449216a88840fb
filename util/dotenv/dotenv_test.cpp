#include "util/dotenv/dotenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/saved_env.h"
#include "tests/support/temp_dir.h"
#include "util/quote.h"

namespace {

using util::dotenv::Entries;

TEST(DotenvParse, AcceptedStatements) {
  struct Case {
    const char* what;
    std::string text;
    Entries want;
  } cases[] = {
      {"empty file", "", {}},
      {"comments and blank lines", "# top\n\n   \n  \t# indented\nA=1\n#B=2\n", {{"A", "1"}}},
      {"export prefix",
       "export A=1\nexport\tB=2\nexport   C = 3\nexportD=4\nexport=5\n",
       {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"exportD", "4"}, {"export", "5"}}},
      {"colon separator and blanks around the key",
       "A: 1\n  B :2\nC\t=\t3\n",
       {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"key characters", "a.b_C9=x\n_=y\n9=z\n", {{"a.b_C9", "x"}, {"_", "y"}, {"9", "z"}}},
      {"only the first separator ends the key", "A=b=c:d\nB:c=d\n", {{"A", "b=c:d"}, {"B", "c=d"}}},
      {"empty values stay on their line",
       "A=\nB=   \nC=\"\"\nD=''\nE=",
       {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}, {"E", ""}}},
      {"unquoted value trimmed, comment after the last blank-#",
       "A=  v  w  \nB=a#b\nC=a # b # c\nD=#x\nE= #x\nF=a\t#tab\nG=x#y #z\n",
       {{"A", "v  w"}, {"B", "a#b"}, {"C", "a # b"}, {"D", "#x"}, {"E", "#x"}, {"F", "a"}, {"G", "x#y"}}},
      {"unquoted backslashes stay except before $",
       "A=a\\nb\\\\c\\\nB=\\$A\n",
       {{"A", "a\\nb\\\\c\\"}, {"B", "$A"}}},
      {"single quotes are literal",
       "B=2\nA='x $B ${B} \\n \\' y  ' \n",
       {{"B", "2"}, {"A", "x $B ${B} \\n \\' y  "}}},
      {"double quote escapes",
       "B=2\nA=\"l\\nm\\rn \\\"q\\\" \\\\ \\x \\$B $B\"\n",
       {{"B", "2"}, {"A", "l\nm\rn \"q\" \\ x $B 2"}}},
      {"double quotes keep blanks and #", "A=\"  a # b  \"\n", {{"A", "  a # b  "}}},
      {"quoted value spanning lines",
       "A=\"l1\nl2\"\nB='x\n# not a comment\ny'\nC=3\n",
       {{"A", "l1\nl2"}, {"B", "x\n# not a comment\ny"}, {"C", "3"}}},
      {"comment and further statements after a closing quote",
       "A=\"x y\" # note\nB='1' C=2\nD=\"3\"E=4\n",
       {{"A", "x y"}, {"B", "1"}, {"C", "2"}, {"D", "3"}, {"E", "4"}}},
      {"expansion from earlier keys",
       "A=1\nB=$A-${A}.$A_\nC=\"$A ${A}\"\nD=$A$A\n",
       {{"A", "1"}, {"B", "1-1."}, {"C", "1 1"}, {"D", "11"}}},
      {"no expansion from the environment or later keys",
       "A=$PATH${HOME}\nB=$C\nC=3\n",
       {{"A", ""}, {"B", ""}, {"C", "3"}}},
      {"only upper-case names are references",
       "a=1\nB=$a ${a} $ ${ ${A-} ${B\nC=${B}x\n",
       {{"a", "1"}, {"B", "$a ${a} $ ${ ${A-} ${B"}, {"C", "$a ${a} $ ${ ${A-} ${Bx"}}},
      {"expanded text is not scanned again",
       "X='$A'\nA=1\nB=$X\nC=\"$X\"\n",
       {{"X", "$A"}, {"A", "1"}, {"B", "$A"}, {"C", "$A"}}},
      {"a reference sees the latest earlier value", "A=1\nA=2\nB=$A\nA=3\n", {{"A", "3"}, {"B", "2"}}},
      {"last duplicate wins at the first position", "A=1\nB=2\nA=3\n", {{"A", "3"}, {"B", "2"}}},
      {"CRLF line ends",
       "A=1\r\nB=\"x\r\ny\"\r\n# c\r\nC = c # d\r\n",
       {{"A", "1"}, {"B", "x\ny"}, {"C", "c"}}},
      {"os-release sample",
       "PRETTY_NAME=\"Ubuntu 22.04.3 "
       "LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nID=ubuntu\nID_LIKE=debian\n",
       {{"PRETTY_NAME", "Ubuntu 22.04.3 LTS"},
        {"NAME", "Ubuntu"},
        {"VERSION_ID", "22.04"},
        {"ID", "ubuntu"},
        {"ID_LIKE", "debian"}}},
  };
  for (const auto& c : cases) {
    const auto got = util::dotenv::Parse(c.text);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error();
    EXPECT_EQ(got.value(), c.want) << c.what;
  }
}

TEST(DotenvParse, MalformedStatements) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"A B=1\n", "unexpected character \" \" in variable name near \"A B=1\""},
      {"A\tB=1", "unexpected character \"\\t\" in variable name near \"A\\tB=1\""},
      {"-A=1\n", "unexpected character \"-\" in variable name near \"-A=1\""},
      {"A-B=1 # c\nC=2\n", "unexpected character \"-\" in variable name near \"A-B=1 # c\""},
      {"X=1\n  export FOO$=1\n", "unexpected character \"$\" in variable name near \"FOO$=1\""},
      {"X=1\n  FOO\nBAR=2\n", "unexpected character \"\\n\" in variable name near \"FOO\""},
      {"FOO  \nBAR=2\n", "unexpected character \"\\n\" in variable name near \"FOO  \""},
      {"export\nA=1\n", "unexpected character \"\\n\" in variable name near \"export\""},
      {"K\xc3\x89Y=1\n", "unexpected character \"\xc3\x89\" in variable name near \"K\xc3\x89Y=1\""},
      {"K\xffY=1\n", "unexpected character \"\\xff\" in variable name near \"K\\xffY=1\""},
      {"A=\"x\" y\n", "unexpected character \"\\n\" in variable name near \"y\""},
      {"A=1\nFOO", "unexpected end of file in variable name near \"FOO\""},
      {"=1\n", "empty variable name near \"=1\""},
      {"A=1\n  : x\n", "empty variable name near \": x\""},
      {"A=\"abc\nB=2\n", "unterminated quoted value \"abc"},
      {"A='it\r\nB=2", "unterminated quoted value 'it"},
      {"A=  \"ends in \\\"  \n", "unterminated quoted value \"ends in \\\"  "},
      {"A='x\"\n", "unterminated quoted value 'x\""},
  };
  for (const auto& c : cases) {
    const auto got = util::dotenv::Parse(c.text);
    ASSERT_FALSE(got.ok()) << util::Quote(c.text);
    EXPECT_EQ(got.error(), c.error) << util::Quote(c.text);
  }
}

class DotenvFile : public ::testing::Test {
 protected:
  void Write(const std::string& text) { dir_.Write("os-release", text); }

  testsupport::SavedEnvironment saved_;
  testsupport::TempDir dir_{"dotenv"};
  const std::string path_ = dir_ / "os-release";
};

TEST_F(DotenvFile, ReadsTheWholeFile) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "KEY" + std::to_string(i) + "=value-" + std::to_string(i) + "\n";
  Write(text);
  const auto got = util::dotenv::ParseFile(path_);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got.value().size(), 2000u);
  EXPECT_EQ(got.value().back(), (std::pair<std::string, std::string>("KEY1999", "value-1999")));
}

TEST_F(DotenvFile, OpenAndReadErrorsNameOperationPathAndReason) {
  EXPECT_EQ(util::dotenv::ParseFile(path_).error(), "open " + path_ + ": no such file or directory");
  EXPECT_EQ(util::dotenv::ParseFile(dir_.path()).error(), "read " + dir_.path() + ": is a directory");
  EXPECT_EQ(util::dotenv::Load(path_).error(), "open " + path_ + ": no such file or directory");
}

TEST_F(DotenvFile, LoadSetsOnlyKeysNotPresent) {
  ::setenv("KSU_DOTENV_A", "from-env", 1);
  ::setenv("KSU_DOTENV_B", "", 1);
  Write("KSU_DOTENV_A=file-a\nKSU_DOTENV_B=file-b\nKSU_DOTENV_C=file-c\n");
  ASSERT_TRUE(util::dotenv::Load(path_).ok());
  EXPECT_STREQ(std::getenv("KSU_DOTENV_A"), "from-env");
  EXPECT_STREQ(std::getenv("KSU_DOTENV_B"), "");
  EXPECT_STREQ(std::getenv("KSU_DOTENV_C"), "file-c");
}

TEST_F(DotenvFile, LoadSetsNothingWhenALaterStatementIsMalformed) {
  Write("KSU_DOTENV_C=1\nKSU_DOTENV_D=\"open\n");
  const auto loaded = util::dotenv::Load(path_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "unterminated quoted value \"open");
  EXPECT_EQ(std::getenv("KSU_DOTENV_C"), nullptr);
  EXPECT_EQ(std::getenv("KSU_DOTENV_D"), nullptr);
}

}  // namespace
