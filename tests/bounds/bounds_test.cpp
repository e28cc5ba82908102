/*
 * Pins down the range check on sizes, the sums that stop at the int64 limits, and the exact
 * wording of the errors. The error tests compare whole texts, so a change of wording must be made
 * here too. NamingFile is run with callables that return or throw, to show which errors get a file
 * name in front.
 */
#include "bounds/bounds.h"

#include <gtest/gtest.h>

#include <limits>

namespace depotsync::bounds {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(CheckSize, AcceptsZeroToTwoToThe53) {
  for (std::int64_t ok : {std::int64_t{0}, std::int64_t{1}, kMaxSize}) {
    EXPECT_EQ(CheckSize(ok, "size"), ok);
  }
  // The values lie below zero, one above the limit and at both ends of int64. ADD_FAILURE reports
  // a call that returns, which would otherwise skip the catch block and pass.
  for (std::int64_t bad : {std::int64_t{-5}, kMaxSize + 1, kMax, kMin}) {
    try {
      CheckSize(bad, "package");
      ADD_FAILURE() << bad;
    } catch (const SizeError& e) {
      EXPECT_EQ(e.Field(), "package");
      EXPECT_EQ(e.Value(), bad);
      EXPECT_EQ(e.what(), "invalid size " + std::to_string(bad) +
                              " in \"package\": sizes range from 0 to 9007199254740992");
      EXPECT_EQ(std::string(e.InFile("a/b.xml").what()), "a/b.xml: " + std::string(e.what()));
    }
  }
}

// Two sizes of 2^53 add up to 2^54 unchanged: the sum is held at the ends of int64, not at
// kMaxSize. kMax - 1 plus 1 reaches the limit without passing it.
TEST(AddSizes, HoldsAtTheLimitsInsteadOfWrapping) {
  const struct {
    std::int64_t a, b, sum;
  } cases[] = {
      {2, 3, 5},           {kMaxSize, kMaxSize, 2 * kMaxSize},
      {kMax, 1, kMax},     {kMax, kMax, kMax},
      {kMax - 1, 1, kMax}, {kMin, -1, kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddSizes(c.a, c.b), c.sum) << c.a << " + " << c.b;
  }
}

// A limit is worded in MiB or KiB when it is a whole number of them: 2048 is 2 KiB, but 1536 is
// one and a half and stays in bytes. A limit in kItems is a bare count.
TEST(LimitError, NamesTheSubjectTheLimitAndTheFile) {
  const struct {
    LimitError error;
    std::string text;
  } cases[] = {
      {LimitError("text of element \"summary\"", 1 << 20),
       "text of element \"summary\" exceeds the limit of 1 MiB"},
      {LimitError("paragraph at line 9", 4 << 20).InFile("Packages"),
       "Packages: paragraph at line 9 exceeds the limit of 4 MiB"},
      {LimitError("piece", 1536), "piece exceeds the limit of 1536 bytes"},
      {LimitError("piece", 2048), "piece exceeds the limit of 2 KiB"},
      {LimitError("number of values", 100000, Unit::kItems).InFile("m.json"),
       "m.json: number of values exceeds the limit of 100000"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.what(), c.text);
  LimitError e = LimitError("package", 16 << 20).InFile("p.xml.gz");
  EXPECT_EQ(e.Subject(), "package");
  EXPECT_EQ(e.Limit(), 16u << 20);
  EXPECT_EQ(e.File(), "p.xml.gz");
}

TEST(NamingFile, PrefixesOnlyBoundsErrors) {
  EXPECT_EQ(NamingFile("f", [] { return 7; }), 7);
  // Returns an empty string when nothing was thrown, so a missing error fails the comparison.
  const auto text = [](auto thrower) {
    try {
      NamingFile("repodata/p.xml.gz", thrower);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(text([] { throw LimitError("package", 1 << 20); }),
            "repodata/p.xml.gz: package exceeds the limit of 1 MiB");
  EXPECT_EQ(
      text([] { CheckSize(-5, "size"); }),
      "repodata/p.xml.gz: invalid size -5 in \"size\": sizes range from 0 to 9007199254740992");
  EXPECT_EQ(text([] { throw Error("XML syntax error on line 1: x"); }),
            "XML syntax error on line 1: x");
}

}  // namespace
}  // namespace depotsync::bounds
