/*
 * Checks that a cadence filter compares whole, case-sensitive strings, that an absent or empty
 * filter accepts everything, and that a name and a version are matched as one string joined by a
 * hyphen.
 */
#include "cadencedata/filter.h"

#include <gtest/gtest.h>

#include <optional>

namespace depotsync::cadencedata {
namespace {

TEST(CadenceFilterTest, EmptyOrAbsentFilterMatchesEverything) {
  const std::optional<Filter> absent;
  const std::optional<Filter> empty = NewFilter("");
  for (const auto& f : {absent, empty}) {
    EXPECT_TRUE(IsZero(f));
    EXPECT_TRUE(MatchString(f, "stable-2024.03"));
    EXPECT_TRUE(MatchString(f, ""));
  }
  EXPECT_TRUE(NewFilter("").MatchNameVersion("fast", "2020"));
  EXPECT_FALSE(IsZero(NewFilter("2024.1")));
}

TEST(CadenceFilterTest, MatchesExactly) {
  const Filter release = NewFilter("2024.1");
  EXPECT_TRUE(release.MatchString("2024.1"));
  for (const char* other : {"2024.10", "2024.01", " 2024.1", "2024"}) {
    EXPECT_FALSE(release.MatchString(other)) << other;
  }
  const Filter cadence = NewFilter("stable-2024.03");
  EXPECT_TRUE(cadence.MatchNameVersion("stable", "2024.03"));
  EXPECT_FALSE(cadence.MatchNameVersion("stable", "2024.3"));
  EXPECT_FALSE(cadence.MatchNameVersion("Stable", "2024.03"));
  // Joined with a hyphen these give stable-2024-03, which differs from the filter in one
  // character, so the split between name and version matters.
  EXPECT_FALSE(cadence.MatchNameVersion("stable-2024", "03"));
}

}  // namespace
}  // namespace depotsync::cadencedata
