#include "util/exec/split.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using Words = std::vector<std::string>;

struct SplitCase {
  const char* line;
  Words want;
};

struct Env {
  std::map<std::string, std::string> vars;
  util::exec::Lookup AsLookup() const {
    return [this](const std::string& name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  }
};

TEST(Split, WordsFollowShellRules) {
  Env env{{{"V", "one two"}, {"E", ""}, {"HOME", "/root"}, {"PLAIN", "p"}, {"T", " a  b "}}};
  const SplitCase cases[] = {
      {"puppet agent --enable", {"puppet", "agent", "--enable"}},
      {"  a\t b\n c  ", {"a", "b", "c"}},
      {"", {}},
      {"   ", {}},
      {"puppet agent --disable 'Puppet has been disabled by the kestrum-system-update script.'",
       {"puppet", "agent", "--disable", "Puppet has been disabled by the kestrum-system-update script."}},
      {"'a \"b\" $V \\n'", {"a \"b\" $V \\n"}},
      {"\"a  $V\"", {"a  one two"}},
      {"\"\\\" \\\\ \\$ \\` \\n \\a\"", {"\" \\ $ ` \\n \\a"}},
      {"a\\ b \\'c \\$V", {"a b", "'c", "$V"}},
      {"x\\", {"x\\"}},
      {"''", {""}},
      {"\"\"", {""}},
      {"a''b", {"ab"}},
      {"$V", {"one", "two"}},
      {"x$V", {"xone", "two"}},
      {"${V}y", {"one", "twoy"}},
      {"$T", {"a", "b"}},
      {"$E", {}},
      {"a $E b", {"a", "b"}},
      {"\"$E\"", {""}},
      {"$UNSET-x", {"-x"}},
      {"${PLAIN}${PLAIN}", {"pp"}},
      {"$ a$ $1", {"$", "a$", "$1"}},
      {"~ ~/x ~user a~", {"/root", "/root/x", "~user", "a~"}},
      {"'~' \\~", {"~", "~"}},
      {"{a,b}", {"a", "b"}},
      {"x{a,b}y", {"xay", "xby"}},
      {"{a,b}{1,2}", {"a1", "a2", "b1", "b2"}},
      {"{a,{b,c}}", {"a", "b", "c"}},
      {"{a} {} {1..3} '{a,b}' \\{a,b}", {"{a}", "{}", "{1..3}", "{a,b}", "{a,b}"}},
      {"x{,y}", {"x", "xy"}},
      {"* ? [a] a*b", {"*", "?", "[a]", "a*b"}},
      {"a #comment | here", {"a"}},
      {"a#b", {"a#b"}},
      {"# all\nb", {"b"}},
      {"'#' \"#\"", {"#", "#"}},
      {"'|' \"&&\" \\; \"(\"", {"|", "&&", ";", "("}},
  };
  for (const auto& c : cases) {
    auto got = util::exec::Split(c.line, env.AsLookup());
    ASSERT_TRUE(got.ok()) << c.line << ": " << got.error();
    EXPECT_EQ(got.value(), c.want) << c.line;
  }
}

TEST(Split, UnquotedValuesSplitAtIfs) {
  Env env{{{"IFS", ":"}, {"P", "a::b:"}, {"L", ":x"}, {"S", "c d"}}};
  const SplitCase cases[] = {
      {"$P", {"a", "", "b"}},   {"$L", {"", "x"}},     {"$S", {"c d"}},
      {"w$P", {"wa", "", "b"}}, {"\"$P\"", {"a::b:"}},
  };
  for (const auto& c : cases) {
    auto got = util::exec::Split(c.line, env.AsLookup());
    ASSERT_TRUE(got.ok()) << c.line;
    EXPECT_EQ(got.value(), c.want) << c.line;
  }
  Env empty_ifs{{{"IFS", ""}, {"S", "c d"}}};
  EXPECT_EQ(util::exec::Split("$S", empty_ifs.AsLookup()).value(), Words{"c d"});
}

TEST(Split, OperatorsSubstitutionsAndOpenQuotesFail) {
  Env env;
  const char* bad[] = {"a | b", "a||b", "a & b", "a&&b", "a;b", "a < f", "a>f", "a >> f", "(a)", "a)",
                       "echo $(id)", "echo `id`", "\"$(id)\"", "\"`id`\"", "'open", "\"open", "${unclosed",
                       "${A-B}", "${}", "${1}", "\"${A B}\"",
                       // A brace variable that is not closed before its quote ends.
                       "\"${SP\"$P}", "a \"ba \"P\" ${SP\"$P\f} x $SP c\" ${SP}x #c",
                       // Alternatives that leave a "$" before an unclosed "{".
                       "{x,$}{A", "\"p\"\"\"{p,e,,$}{c^^{p,e,"};
  for (const char* line : bad) {
    auto got = util::exec::Split(line, env.AsLookup());
    EXPECT_FALSE(got.ok()) << line;
    if (!got.ok()) {
      EXPECT_NE(got.error().find("cannot split command line"), std::string::npos) << line;
    }
  }
  EXPECT_NE(util::exec::Split("a || b", env.AsLookup()).error().find("\"||\""), std::string::npos);
  // Alternatives that multiply past any real command are refused, not expanded.
  std::string many;
  for (int i = 0; i < 10; ++i) many += "{a,b}";
  EXPECT_EQ(util::exec::Split(many, env.AsLookup()).value().size(), 1024u);
  EXPECT_FALSE(util::exec::Split(many + "{a,b}", env.AsLookup()).ok());
  EXPECT_FALSE(util::exec::Split(many + " x", env.AsLookup()).ok());
}

}  // namespace
