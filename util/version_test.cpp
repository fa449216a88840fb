#include "util/version.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/gnu_sort.h"

namespace {

using util::VersionCompare;
using util::VersionLess;

// Each row is in ascending `sort -V` order; every earlier text must sort
// before every later one, and never the other way round.
TEST(VersionOrder, RowsAreInAscendingOrder) {
  const std::vector<std::vector<std::string>> rows = {
      // Digit runs by value, not by character.
      {"5.4.0-9-generic", "5.4.0-10-generic", "5.4.0-100-generic", "5.10.0-1-generic", "5.15.0-91-generic"},
      {"vmlinuz-4.19.0-9-amd64", "vmlinuz-4.19.0-10-amd64", "vmlinuz-5.10.0-9-amd64"},
      {"1", "2", "9", "10", "99", "100", "18446744073709551615", "18446744073709551616",
       "99999999999999999999999"},
      // Leading zeros do not count; equal values fall back to byte order.
      {"a001", "a01", "a1", "a2", "a010"},
      // '~' before everything, even the end of the text.
      {"1.0~rc1", "1.0~rc2", "1.0", "1.0a", "1.0+b1", "1.0-1", "1.0.1"},
      {"a~~", "a~", "a~b", "a", "a0", "aa", "a+", "a-", "a."},
      // Letters before other characters; capitals before small letters.
      {"1A", "1Z", "1a", "1z", "1%", "1+", "1-", "1_", "1\xc3\xa9"},
      // File suffixes only decide between otherwise equal texts.
      {"5.4.0-9-generic", "5.4.0-9-generic.efi.signed", "5.4.0-9-generic.old", "5.4.0-10-generic"},
      {"a1", "a1.gz", "a1.tar.gz", "a2.gz", "a10"},
      {"x.tar.gz", "x1.tar.gz", "x2.gz"},
      // A dot before a digit does not start a suffix.
      {"a.1", "a.2", "a.10", "a.10.old"},
      // The empty text, ".", ".." and other names with a leading dot first.
      {"", ".", "..", ".a", ".b", ".1", "0", "a"},
      // A name that is all suffix has an empty prefix, which sorts first.
      {".c", ".b-5"},
      {".a", "..a", ".-"},
      {".a.gz", ".a-"},
  };
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      for (size_t j = i + 1; j < row.size(); ++j) {
        EXPECT_TRUE(VersionLess(row[i], row[j])) << '"' << row[i] << "\" before \"" << row[j] << '"';
        EXPECT_FALSE(VersionLess(row[j], row[i])) << '"' << row[j] << "\" after \"" << row[i] << '"';
      }
    }
  }
}

TEST(VersionOrder, CompareIsSymmetricAndEqualForEqualValues) {
  const struct {
    std::string a, b;
    int sign;
  } cases[] = {
      {"5.4.0-9-generic", "5.4.0-10-generic", -1},
      {"a01", "a1", 0},
      {"a01.gz", "a1.gz", 0},
      {"007", "7", 0},
      {"1.0", "1.0", 0},
      {"1.0~", "1.0", -1},
      {"a.gz", "a", 1},
      {"", "", 0},
      {".", "..", -1},
  };
  const auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(VersionCompare(c.a, c.b)), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(VersionCompare(c.b, c.a)), -c.sign) << c.b << " vs " << c.a;
  }
  EXPECT_FALSE(VersionLess("a1", "a1"));
}

// Names shaped like kernel images, with the forms that could upset the order:
// digit runs of many lengths, leading zeros, '~', '-', '+', '.', letters and
// suffixes. Many are near-copies of earlier ones so that close calls abound.
class NameGenerator {
 public:
  explicit NameGenerator(unsigned seed) : rng_(seed) {}

  std::string Next() {
    std::string name;
    if (!made_.empty() && Chance(40)) {
      name = made_[Pick(made_.size())];
      Mutate(&name);
    } else {
      const size_t tokens = 1 + Pick(7);
      for (size_t i = 0; i < tokens; ++i) name += Token();
    }
    if (Chance(25)) name += Suffix();
    made_.push_back(name);
    return name;
  }

 private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Chance(int percent) { return static_cast<int>(Pick(100)) < percent; }

  std::string Number() {
    std::string s;
    if (Chance(20)) s.append(1 + Pick(3), '0');
    const size_t len = Chance(85) ? 1 + Pick(3) : 1 + Pick(24);
    for (size_t i = 0; i < len; ++i) s += static_cast<char>('0' + Pick(10));
    return s;
  }

  std::string Word() {
    static const char* const words[] = {"generic", "amd", "x",  "rc",     "a",        "b", "Z", "lowlatency",
                                        "default", "el",  "fc", "rescue", "vmlinuz-", "A", "zz"};
    return words[Pick(sizeof words / sizeof *words)];
  }

  std::string Separator() {
    static const char* const seps[] = {".", ".", ".", "-",  "-",        "+", "~",
                                       "_", "%", " ", "..", "\xc3\xa9", "~~"};
    return seps[Pick(sizeof seps / sizeof *seps)];
  }

  std::string Suffix() {
    static const char* const suffixes[] = {
        ".old", ".efi.signed", ".bak", ".gz", ".tar.gz", "~rc1",   ".",   "..",      ".~",
        ".a~1", ".dpkg-old",   ".1",   "~",   ".X",      ".old.1", ".b.", ".x86_64", ".el8.x86_64"};
    return suffixes[Pick(sizeof suffixes / sizeof *suffixes)];
  }

  std::string Token() {
    switch (Pick(3)) {
      case 0:
        return Number();
      case 1:
        return Word();
      default:
        return Separator();
    }
  }

  void Mutate(std::string* name) {
    switch (Pick(4)) {
      case 0:
        *name += Token();
        break;
      case 1:
        if (!name->empty()) name->insert(Pick(name->size()), Token());
        break;
      case 2:
        if (!name->empty()) name->erase(Pick(name->size()), 1);
        break;
      default:
        if (!name->empty()) (*name)[Pick(name->size())] = "0159~.-+aZ"[Pick(10)];
        break;
    }
  }

  std::mt19937 rng_;
  std::vector<std::string> made_;
};

// The lines of `lines`, as the host's `sort -V` orders them in the C locale.
std::vector<std::string> HostSortV(const std::vector<std::string>& lines) {
  char path[] = "/tmp/ksu-sortv-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return {};
  ::close(fd);
  {
    std::ofstream out(path, std::ios::binary);
    for (const auto& l : lines) out << l << '\n';
  }
  std::vector<std::string> sorted;
  {
    const std::string cmd = std::string("LC_ALL=C sort -V ") + path;
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
    std::string text;
    char buf[65536];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p.get())) > 0) text.append(buf, n);
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      sorted.push_back(text.substr(start, nl - start));
    }
  }
  ::unlink(path);
  return sorted;
}

void ExpectSameOrderAsHostSort(const std::vector<std::string>& lines) {
  const std::vector<std::string> want = HostSortV(lines);
  ASSERT_EQ(want.size(), lines.size());
  std::vector<std::string> got = lines;
  std::sort(got.begin(), got.end(),
            [](const std::string& a, const std::string& b) { return VersionLess(a, b); });
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      ADD_FAILURE() << "first difference at line " << i << ": ours \"" << got[i] << "\", sort -V \""
                    << want[i] << "\"" << (i > 0 ? ", after \"" + want[i - 1] + "\"" : std::string());
      return;
    }
  }
}

class HostSortDifferential : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = testsupport::SortOracleMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
};

TEST_F(HostSortDifferential, KernelImagePathsSortAsSortV) {
  NameGenerator gen(20240611);
  std::vector<std::string> lines;
  for (int i = 0; i < 5000; ++i) lines.push_back("/boot/vmlinuz-" + gen.Next());
  ExpectSameOrderAsHostSort(lines);
}

TEST_F(HostSortDifferential, BareNamesSortAsSortV) {
  // Without the common path the first character matters: leading dots, "~",
  // digits, and the empty line.
  NameGenerator gen(7);
  std::vector<std::string> lines = {"", ".", "..", "...", ".a", ".1", "~", "0", "a"};
  for (int i = 0; i < 5000; ++i) lines.push_back(gen.Next());
  ExpectSameOrderAsHostSort(lines);
}

TEST_F(HostSortDifferential, ShortTextsOverEveryCharacterClassSortAsSortV) {
  // Digits with zeros, letters of both cases, '~', '.', other ASCII and a
  // byte above 127, in every arrangement up to a few characters long.
  static const char alphabet[] = "0019.~~-+aZz_ \xff";
  std::mt19937 rng(31337);
  std::vector<std::string> lines;
  for (int i = 0; i < 5000; ++i) {
    std::string s;
    const size_t len = std::uniform_int_distribution<size_t>(0, 9)(rng);
    for (size_t j = 0; j < len; ++j)
      s += alphabet[std::uniform_int_distribution<size_t>(0, sizeof alphabet - 2)(rng)];
    lines.push_back(s);
  }
  ExpectSameOrderAsHostSort(lines);
}

}  // namespace
