#include "rpmver/rpmver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace depotsync::rpmver {
namespace {

struct VercmpCase {
  std::string first;
  std::string second;
  int want;
};

// Every case is also checked with the arguments swapped: the order must be
// antisymmetric.
TEST(VercmpTest, ComparesVersionStrings) {
  const std::vector<VercmpCase> cases = {
      // plain segments
      {"1.0", "1.0", 0},
      {"1.0", "1.0.1", -1},
      {"1.0.1", "1.0", 1},
      {"10", "9", 1},
      {"007", "7", 0},
      {"1.01", "1.1", 0},
      {"0000", "0", 0},
      {"00", "", 1},
      {"12345678901234567890", "12345678901234567891", -1},
      {"99999999999999999999999", "100000000000000000000000", -1},
      // separators: any run of them, of any kind, is one boundary
      {"1.0", "1.0.", 0},
      {"1_0", "1.0", 0},
      {"1..0", "1.0", 0},
      {"1.0^1", "1.0.1", 0},
      {"1.0^", "1.0", 0},
      {"1.0^1", "1.0", 1},
      {"1a", "1.a", 0},
      {"1.0\xc3\xa9"
       "1",
       "1.0.1", 0},
      {"...", "", 0},
      // letters against digits and letters against letters
      {"1.0a", "1.0", 1},
      {"1.a", "1.1", -1},
      {"1.1", "1.a", 1},
      {"a", "1", -1},
      {"Z", "a", -1},
      {"B", "a", -1},
      {"a", "ab", -1},
      {"abc", "abd", -1},
      {"1.0rc1", "1.0", 1},
      {"1.0a", "1.0b", -1},
      // tilde sorts before everything, even the end of the string
      {"1.0~rc1", "1.0", -1},
      {"1.0~rc1", "1.0~rc2", -1},
      {"1.0~rc1", "1.0~rc1", 0},
      {"1.0~~", "1.0~", -1},
      {"1.0~", "1.0", -1},
      {"~", "", -1},
      {"~a", "~", 1},
      {"1~", "1~a", -1},
      {"2.0~rc1", "1.9", 1},
      {"a~", "a", -1},
      {"1.0~rc1", "1.0.1", -1},
      // empty strings and epochs
      {"", "", 0},
      {"", "0", -1},
      {"1", "0", 1},
      // a line feed after the first segment keeps the pattern from matching: equal
      {"2\n", "1", 0},
      {"1.1\nx", "1.0", 0},
      {"\n2", "1", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Vercmp(c.first, c.second), c.want) << "'" << c.first << "' vs '" << c.second << "'";
    EXPECT_EQ(Vercmp(c.second, c.first), -c.want) << "'" << c.second << "' vs '" << c.first << "'";
  }
}

NEVRA Make(std::string name, std::string epoch, std::string version, std::string release,
           std::string arch) {
  return NEVRA{std::move(name), std::move(epoch), std::move(version), std::move(release),
               std::move(arch)};
}

TEST(NEVRAcmpTest, EpochThenVersionThenReleaseIgnoringNameAndArch) {
  struct Case {
    NEVRA a;
    NEVRA b;
    int want;
  };
  const std::vector<Case> cases = {
      {Make("bash", "0", "5.1", "2", "x86_64"), Make("bash", "0", "5.1", "2", "i686"), 0},
      {Make("a", "1", "1.0", "1", "x86_64"), Make("a", "0", "9.9", "9", "x86_64"), 1},
      {Make("zsh", "0", "1.0", "1", "noarch"), Make("bash", "0", "1.0", "1", "x86_64"), 0},
      {Make("a", "", "2.0", "1", ""), Make("a", "0", "1.0", "1", ""), -1},
      {Make("a", "0", "1.0", "10.el9", ""), Make("a", "0", "1.0", "9.el9", ""), 1},
      {Make("a", "0", "1.0", "1.el9", ""), Make("a", "0", "1.0", "1.el9_1", ""), -1},
      {Make("a", "0", "1.10", "1", ""), Make("a", "0", "1.9", "99", ""), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NEVRAcmp(c.a, c.b), c.want) << c.a.String() << " vs " << c.b.String();
    EXPECT_EQ(NEVRAcmp(c.b, c.a), -c.want) << c.b.String() << " vs " << c.a.String();
  }
}

TEST(NEVRATest, StringAndParse) {
  const NEVRA bash = Make("bash", "0", "5.1", "2.el9", "x86_64");
  EXPECT_EQ(bash.String(), "bash-0:5.1-2.el9.x86_64.rpm");
  EXPECT_EQ(Make("bash", "", "5.1", "2", "noarch").String(), "bash-:5.1-2.noarch.rpm");

  EXPECT_EQ(ParseNEVRA("bash-0:5.1-2.el9.x86_64.rpm"), bash);
  EXPECT_EQ(ParseNEVRA("bash-0:5.1-2.el9.x86_64"), bash);
  EXPECT_EQ(ParseNEVRA("python3-dnf-plugins-core-4.3.0-5.el9.noarch.rpm"),
            Make("python3-dnf-plugins-core", "", "4.3.0", "5.el9", "noarch"));
  EXPECT_EQ(ParseNEVRA("bash-:5.1-2.noarch.rpm"), Make("bash", "", "5.1", "2", "noarch"));
  for (const char* bad : {"", "bash", "bash.x86_64", "bash-1.x86_64", "-1.0-1.x86_64",
                          "bash-1.0-1.", "bash-0:-1.x86_64"}) {
    EXPECT_EQ(ParseNEVRA(bad), std::nullopt) << bad;
  }
}

TEST(NEVRASliceTest, SortsOldestFirst) {
  NEVRASlice s = {Make("p", "0", "1.10", "1", ""), Make("p", "0", "1.9", "1", ""),
                  Make("p", "0", "1.9~beta", "1", "")};
  ASSERT_EQ(s.Len(), 3u);
  EXPECT_TRUE(s.Less(1, 0));
  EXPECT_FALSE(s.Less(0, 1));
  s.Swap(0, 2);
  EXPECT_EQ(s[0].Version, "1.9~beta");
  s.Sort();
  std::vector<std::string> got;
  for (const auto& n : s) got.push_back(n.Version);
  EXPECT_EQ(got, (std::vector<std::string>{"1.9~beta", "1.9", "1.10"}));
}

TEST(NEVRASliceTest, SortsShuffledReleasesAcrossEpochs) {
  const std::vector<NEVRA> want = {
      Make("k", "", "9.0", "1", ""),           Make("k", "0", "4.18.0", "1~rc1", ""),
      Make("k", "0", "4.18.0", "1", ""),       Make("k", "0", "4.18.0", "80.el8", ""),
      Make("k", "0", "4.18.0", "477.el8", ""), Make("k", "0", "5.14.0", "1", ""),
      Make("k", "1", "0.1", "1", ""),
  };
  NEVRASlice s(want.begin(), want.end());
  std::mt19937 rng(42);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(s.begin(), s.end(), rng);
    s.Sort();
    EXPECT_EQ(static_cast<const std::vector<NEVRA>&>(s), want);
  }
}

std::string RandomVersion(std::mt19937& rng, std::string_view alphabet, std::size_t max_len) {
  std::string v(rng() % (max_len + 1), ' ');
  for (char& c : v) c = alphabet[rng() % alphabet.size()];
  return v;
}

// Sorting needs a consistent order: antisymmetric and transitive over every
// string without a line feed.
TEST(VercmpTest, OrdersRandomVersionsConsistently) {
  std::mt19937 rng(1);
  std::vector<std::string> versions;
  for (int i = 0; i < 300; ++i) versions.push_back(RandomVersion(rng, "0019aZz~~..^_-\xc3", 7));
  for (const auto& a : versions) {
    for (const auto& b : versions) {
      ASSERT_EQ(Vercmp(a, b), -Vercmp(b, a)) << "'" << a << "' vs '" << b << "'";
    }
  }
  for (int i = 0; i < 200000; ++i) {
    const auto& a = versions[rng() % versions.size()];
    const auto& b = versions[rng() % versions.size()];
    const auto& c = versions[rng() % versions.size()];
    if (Vercmp(a, b) <= 0 && Vercmp(b, c) <= 0) {
      ASSERT_LE(Vercmp(a, c), 0) << "'" << a << "' <= '" << b << "' <= '" << c << "'";
    }
  }
}

// A line feed makes a version equal to every other one, which is no strict
// weak ordering; sorting such a list must still only permute it.
TEST(NEVRASliceTest, SortOfVersionsWithLineFeedsOnlyPermutes) {
  std::mt19937 rng(3);
  NEVRASlice s;
  for (int i = 0; i < 5000; ++i) {
    s.push_back(Make("p" + std::to_string(i), RandomVersion(rng, "01\n", 2),
                     RandomVersion(rng, "0129a.~\n", 6), RandomVersion(rng, "12.\nel", 4), ""));
  }
  std::vector<std::string> before;
  for (const auto& n : s) before.push_back(n.String());
  s.Sort();
  std::vector<std::string> after;
  for (const auto& n : s) after.push_back(n.String());
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(before, after);
}

}  // namespace
}  // namespace depotsync::rpmver
