/*
 * Pins how filters select repositories. An absent or empty filter accepts everything, a platform
 * filter must equal the dashed platform of a parsed path, and a FilterSlice accepts a value as
 * soon as one of its filters does.
 */
#include "repositorypath/filter.h"

#include <gtest/gtest.h>

#include <optional>

namespace depotsync::repositorypath {
namespace {

TEST(FilterTest, EmptyOrAbsentFilterMatchesEverything) {
  const RepositoryPath rp = New("r/shipped-x/base-1.0-amd64_acme_linux_8-metayumzavmd");
  const std::optional<Filter> absent;
  const std::optional<Filter> empty = NewFilter("");
  for (const auto& f : {absent, empty}) {
    EXPECT_TRUE(IsZero(f));
    EXPECT_TRUE(MatchString(f, "anything"));
    EXPECT_TRUE(MatchString(f, ""));
    EXPECT_TRUE(MatchRepositoryPath(f, rp));
  }
  EXPECT_FALSE(IsZero(NewFilter("x")));
}

TEST(FilterTest, PlatformFilterComparesTheDashFormExactly) {
  const RepositoryPath rp = New("r/shipped-x/base-1.0-amd64_acme_linux_8-metayumzavmd");
  EXPECT_TRUE(NewFilter("amd64-acme-linux-8").MatchRepositoryPath(rp));
  EXPECT_TRUE(MatchRepositoryPath(NewFilter("amd64-acme-linux-8"), rp));
  // Underscores, other case, a trailing space, a mere prefix and a pattern all fail: the
  // comparison is neither normalised nor a regular expression.
  for (const char* other : {"amd64_acme_linux_8", "AMD64-acme-linux-8", "amd64-acme-linux-8 ",
                            "amd64-acme-linux", "amd64.*"}) {
    EXPECT_FALSE(NewFilter(other).MatchRepositoryPath(rp)) << other;
  }
}

TEST(FilterSliceTest, MatchesWhenAnyFilterMatches) {
  // A slice without filters matches nothing, whereas one holding an empty filter matches
  // everything.
  EXPECT_FALSE(FilterSlice{}.MatchString("yum"));
  EXPECT_FALSE(FilterSlice{}.MatchString(""));
  const FilterSlice types = {NewFilter("apt"), NewFilter("yum")};
  EXPECT_TRUE(types.MatchString("yum"));
  EXPECT_TRUE(types.MatchString("apt"));
  EXPECT_FALSE(types.MatchString("docker"));
  EXPECT_FALSE(types.MatchString("Yum"));
  EXPECT_TRUE(FilterSlice{NewFilter("")}.MatchString("docker"));
}

}  // namespace
}  // namespace depotsync::repositorypath
