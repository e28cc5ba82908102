/*
 * Tests the three-way comparison of Debian version strings, which gives -1, 0 or 1. A table covers
 * single rules, and a sorted list then checks that the rules agree with each other.
 */
#include "repository/apt/debver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace depotsync::repository::apt {
namespace {

TEST(DebVerCmp, OrdersDebianVersions) {
  struct Case {
    std::string a, b;
    int want;
  };
  // A tilde sorts before the end of the string, so 1.0~rc1 comes before 1.0. Digit runs compare as
  // numbers, and those beyond 64 bits count as 18446744073709551615, which makes the first of the
  // twenty-digit pairs equal.
  const std::vector<Case> cases = {
      {"1.0", "1.0", 0},
      {"1.0~rc1", "1.0", -1},
      {"1.0a", "1.0", 1},
      {"1.0+b1", "1.0a", 1},
      {"1:0.9", "2.0", 1},
      {"1.10", "1.9", 1},
      {"1.0-2", "1.0-10", -1},
      {"007", "7", 0},
      {"0:1.0", "1.0", 0},
      {"x:1.0", "1.0", 0},
      {"2:1.0", "10:0.1", -1},
      {"1.0~~", "1.0~", -1},
      {"1.0~", "1.0", -1},
      {"1.0~rc1", "1.0~rc2", -1},
      {"1.0~beta", "1.0~alpha", 1},
      {"a", "B", 1},
      {"1.0.", "1.0+", 1},
      {"", "0", 0},
      {"", "~", 1},
      {"1.0-1", "1.0.1", -1},
      {"99999999999999999999", "18446744073709551615", 0},
      {"99999999999999999999", "18446744073709551614", 1},
      {"1:1:2", "1:1:10", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DebVerCmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign.
    EXPECT_EQ(DebVerCmp(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(DebVerCmp, IsATotalOrderOnASample) {
  const std::vector<std::string> sorted = {"~~",  "~",    "",       "0a",    "0.9",   "1.0~rc1",
                                           "1.0", "1.0a", "1.0+b1", "1.0-1", "1.0-2", "1.0-10",
                                           "1.9", "1.10", "1:0.1",  "2:0.1"};
  // Compares all 256 ordered pairs, because comparing neighbours alone would miss a cycle.
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    for (std::size_t j = 0; j < sorted.size(); ++j) {
      int want = i < j ? -1 : i > j ? 1 : 0;
      EXPECT_EQ(DebVerCmp(sorted[i], sorted[j]), want) << sorted[i] << " vs " << sorted[j];
    }
  }
}

}  // namespace
}  // namespace depotsync::repository::apt
