// The filters of the order's repository list and of the cadence chain, their
// Debug lines and the texts of their errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "logsetup/log.h"
#include "mirror/cadences.h"
#include "mirror/listing_errors.h"
#include "mirror/repo_list.h"

namespace depotsync::mirror {
namespace {

using Strings = std::vector<std::string>;

// Order and duplicates are kept as given, so sorting and dropping repeats is left to the function
// under test.
repositorypath::Slice Paths(const Strings& paths) {
  repositorypath::Slice out;
  for (const auto& p : paths) out.push_back(repositorypath::New(p));
  return out;
}

Strings PathsOf(const repositorypath::Slice& slice) {
  Strings out;
  for (const auto& rp : slice) out.push_back(rp.Path);
  return out;
}

// An absent argument leaves its filter unset in the Config, while an empty string still goes
// through NewFilter and sets one. The tests pass both forms, since the two states differ in the
// Config but must filter alike.
Mirror WithFilters(std::optional<std::string> platform, std::optional<std::string> cadence = {},
                   std::optional<std::string> release = {}, bool latest = false) {
  auto cfg = std::make_shared<Config>();
  if (platform) cfg->PlatformFilter = repositorypath::NewFilter(*platform);
  if (cadence) cfg->CadenceFilter = cadencedata::NewFilter(*cadence);
  if (release) cfg->ReleaseFilter = cadencedata::NewFilter(*release);
  cfg->Latest = latest;
  return Mirror{cfg};
}

// Records of the Debug log while alive.
class DebugLog {
 public:
  // The log goes to an anonymous temporary file that vanishes when closed, so the records can be
  // read back with no path to clean up.
  DebugLog() : file_(std::tmpfile()) { logsetup::SetupLogging(file_, nullptr, true, false); }
  ~DebugLog() {
    // The reset comes before fclose because logging writes to file_ until then; a record arriving
    // in between would go to a closed stream.
    logsetup::ResetLogging();
    std::fclose(file_);
  }
  std::string Text() {
    // One stream is both written by the logger and read here. C requires a flush or a reposition
    // between the two, and the rewind also makes the read start at the first record.
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

// Seven entries but six distinct paths: the web yum repository appears twice. The yumzavmd entry
// begins its type with yum yet counts as zavmd, so a filter that matched prefixes would sort it
// wrongly.
const Strings kOrder = {
    "r/x/web-1.0-amd64_acme_linux_8-yum",     "r/x/web-1.0-amd64_acme_linux_8-apt",
    "r/x/base-1.0-arm64_acme_linux_9-yum",    "r/x/meta-1.0-amd64_acme_linux_8-yumzavmd",
    "r/x/web-1.0-amd64_acme_linux_8-yum",     "r/x/img-1.0-amd64_acme_linux_8-docker",
    "r/x/plain-1.0-amd64_acme_linux_8-zavmd",
};

// For type yum, the three entries ending in -yum reduce to base and web, because web is there
// twice. Results come back in text order of the whole path, not in the order of kOrder.
TEST(FilterRepoListTest, TypePlatformAndDuplicates) {
  struct Case {
    const char* name;
    std::optional<std::string> platform;
    std::string type;
    Strings want;
  } cases[] = {
      {"nothing filtered, duplicate once, sorted",
       std::nullopt,
       "",
       {"r/x/base-1.0-arm64_acme_linux_9-yum", "r/x/img-1.0-amd64_acme_linux_8-docker",
        "r/x/meta-1.0-amd64_acme_linux_8-yumzavmd", "r/x/plain-1.0-amd64_acme_linux_8-zavmd",
        "r/x/web-1.0-amd64_acme_linux_8-apt", "r/x/web-1.0-amd64_acme_linux_8-yum"}},
      {"empty platform filters nothing",
       std::string(""),
       "apt",
       {"r/x/web-1.0-amd64_acme_linux_8-apt"}},
      {"yum only; a yum sub-type of zavmd is not yum",
       std::nullopt,
       "yum",
       {"r/x/base-1.0-arm64_acme_linux_9-yum", "r/x/web-1.0-amd64_acme_linux_8-yum"}},
      {"zavmd keeps both zavmd repositories",
       std::nullopt,
       "zavmd",
       {"r/x/meta-1.0-amd64_acme_linux_8-yumzavmd", "r/x/plain-1.0-amd64_acme_linux_8-zavmd"}},
      {"platform in dash form",
       std::string("arm64-acme-linux-9"),
       "",
       {"r/x/base-1.0-arm64_acme_linux_9-yum"}},
      {"platform and type",
       std::string("amd64-acme-linux-8"),
       "yum",
       {"r/x/web-1.0-amd64_acme_linux_8-yum"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathsOf(filterRepoList(WithFilters(c.platform), c.type, Paths(kOrder))), c.want)
        << c.name;
  }
}

// The error describes the whole order, not what passed the other filter, and names types only for
// a type filter and platforms only for a platform filter. In the platform case amd64_acme_linux_8
// matches nothing although the paths contain it, since platforms are compared in the dash form
// that the message prints.
TEST(FilterRepoListTest, NothingLeftNamesWhatIsAvailable) {
  struct Case {
    const char* name;
    std::optional<std::string> platform;
    std::string type;
    Strings order;
    std::string text;
  } cases[] = {
      {"type", std::nullopt, "deb", kOrder,
       "No repositories match current filter, available repo types: apt, docker, yum, zavmd"},
      {"platform", std::string("amd64_acme_linux_8"), "", kOrder,
       "No repositories match current filter, available platforms: amd64-acme-linux-8, "
       "arm64-acme-linux-9"},
      {"both", std::string("none"), "yum", kOrder,
       "No repositories match current filter, available repo types: apt, docker, yum, zavmd, "
       "available platforms: amd64-acme-linux-8, arm64-acme-linux-9"},
      {"empty order", std::nullopt, "", {}, "No repositories match current filter"},
      {"empty order with filters",
       std::string("p"),
       "yum",
       {},
       "No repositories match current filter"},
  };
  for (const auto& c : cases) {
    try {
      filterRepoList(WithFilters(c.platform), c.type, Paths(c.order));
      // Reached when the call returns normally; without it, a case that wrongly produced a list
      // would pass unnoticed.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const NoRepositoriesError& e) {
      EXPECT_EQ(e.what(), c.text) << c.name;
      EXPECT_EQ(e.Msg, "No repositories match current filter");
      // RepoTypes is filled only when a type was asked for and the order had entries. The platform
      // case has no type and the last case has no order, so both expect it empty.
      EXPECT_EQ(e.RepoTypes.empty(), c.type.empty() || c.order.empty()) << c.name;
    }
  }
}

// No path fails more than one check, which ties each message to its cause: x has the wanted
// platform but is apt, y is yum but arm64, and the second z repeats the first, which is kept.
TEST(FilterRepoListTest, DebugLinesNameEachSkippedPath) {
  DebugLog log;
  filterRepoList(WithFilters(std::string("amd64-acme-linux-8")), "yum",
                 Paths({"a/b/x-1-amd64_acme_linux_8-apt", "a/b/y-1-arm64_acme_linux_8-yum",
                        "a/b/z-1-amd64_acme_linux_8-yum", "a/b/z-1-amd64_acme_linux_8-yum"}));
  const std::string text = log.Text();
  EXPECT_NE(text.find("skipping a/b/x-1-amd64_acme_linux_8-apt due to type filter\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("skipping a/b/y-1-arm64_acme_linux_8-yum due to platform filter\n"),
            std::string::npos);
  EXPECT_NE(
      text.find("skipping a/b/z-1-amd64_acme_linux_8-yum because it is already in the list\n"),
      std::string::npos);
}

// The yumzavmd path is reported under zavmd, so six distinct paths give four types. An empty slice
// gives an empty list here, whereas filterRepoList throws for one.
TEST(RepoListTest, PlatformsAndTypesAreDistinctAndSorted) {
  const auto paths = Paths(kOrder);
  EXPECT_EQ(GetPlatformList(paths), (Strings{"amd64-acme-linux-8", "arm64-acme-linux-9"}));
  EXPECT_EQ(GetRepoTypes(paths), (Strings{"apt", "docker", "yum", "zavmd"}));
  EXPECT_TRUE(GetRepoTypes({}).empty());
}

// The level defaults to SUPPORTED, so an entry that has to count as unsupported must spell out
// another level.
cadencedata::Cadence Cad(std::string name, std::string version, std::string level = "SUPPORTED") {
  return {std::move(name), std::move(version), "/c/" + name + ".json", std::move(level), ""};
}

Strings NamesOf(const cadencedata::CadSlice& list) {
  Strings out;
  for (const auto& c : list) out.push_back(c.Name + "-" + c.Version);
  return out;
}

// The entries are unsorted, and ext is the one that is not SUPPORTED. A test below erases fast by
// its index 1, so an entry inserted ahead of it would change what that test removes.
const cadencedata::CadSlice kCadences = {Cad("stable", "2024.09"), Cad("fast", "2020"),
                                         Cad("stable", "2024.03"), Cad("ext", "1", "RETIRED"),
                                         Cad("stable", "2024.10")};

// Support matters only when no cadence is named: the RETIRED ext-1 is missing from the first two
// results, yet naming it returns it. Latest then cuts the rest to one entry, and a supported fast
// cadence wins over stable even though 2020 is the lower version.
TEST(FilterCadenceListTest, FilterSupportAndLatest) {
  struct Case {
    const char* name;
    std::optional<std::string> cadence;
    bool latest;
    Strings want;
  } cases[] = {
      {"supported, sorted",
       std::nullopt,
       false,
       {"fast-2020", "stable-2024.03", "stable-2024.09", "stable-2024.10"}},
      {"empty filter keeps only supported",
       std::string(""),
       false,
       {"fast-2020", "stable-2024.03", "stable-2024.09", "stable-2024.10"}},
      {"latest prefers fast", std::nullopt, true, {"fast-2020"}},
      {"named cadence", std::string("stable-2024.09"), false, {"stable-2024.09"}},
      {"named unsupported cadence is taken", std::string("ext-1"), false, {"ext-1"}},
      {"latest of one", std::string("stable-2024.03"), true, {"stable-2024.03"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NamesOf(filterCadenceList(WithFilters({}, c.cadence, {}, c.latest), kCadences)),
              c.want)
        << c.name;
  }
  cadencedata::CadSlice no_fast(kCadences.begin(), kCadences.end());
  // With fast-2020 gone, latest falls back to the highest stable cadence, 2024.10 rather than
  // 2024.09.
  no_fast.erase(no_fast.begin() + 1);
  EXPECT_EQ(NamesOf(filterCadenceList(WithFilters({}, {}, {}, true), no_fast)),
            Strings{"stable-2024.10"});
}

// A failed name is answered with all cadences, the retired ext-1 included, because an unsupported
// one may also be named. Without a name, the listing would offer nothing usable, so the text stays
// bare and Cadences is empty.
TEST(FilterCadenceListTest, NothingLeftListsEveryCadenceOnlyForANamedFilter) {
  try {
    filterCadenceList(WithFilters({}, std::string("stable-2025")), kCadences);
    ADD_FAILURE() << "no error";
  } catch (const NoCadencesError& e) {
    EXPECT_STREQ(e.what(),
                 "No cadences match current filter, available cadences: ext-1, fast-2020, "
                 "stable-2024.03, stable-2024.09, stable-2024.10");
  }
  const cadencedata::CadSlice unsupported = {Cad("ext", "1", "RETIRED")};
  // An unset filter and an empty one must end in the same error.
  for (auto filter : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    try {
      filterCadenceList(WithFilters({}, filter), unsupported);
      ADD_FAILURE() << "no error";
    } catch (const NoCadencesError& e) {
      EXPECT_STREQ(e.what(), "No cadences match current filter");
      EXPECT_TRUE(e.Cadences.empty());
    }
  }
}

TEST(FilterReleaseListTest, FilterAndDescendingOrder) {
  const cadencedata::RelSlice releases = {{"/a", "2024.1"}, {"/b", "2024.2"}, {"/c", "2024.10"}};
  auto kept = filterReleaseList(WithFilters({}), releases);
  // ASSERT stops the test here on a wrong size, since front() on an empty list is undefined.
  ASSERT_EQ(kept.size(), 3u);
  // 2024.2 beats 2024.10 because the first five characters are equal and then '2' is greater than
  // '1'.
  EXPECT_EQ(kept.front().DUList, "/b");  // the greatest identifier as text
  kept = filterReleaseList(WithFilters({}, std::string("c"), std::string("2024.10")), releases);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.front().DUList, "/c");
  try {
    filterReleaseList(WithFilters({}, std::string("c"), std::string("2023")), releases);
    ADD_FAILURE() << "no error";
  } catch (const NoReleasesError& e) {
    EXPECT_STREQ(e.what(),
                 "No releases match current filter\nTo get a list of available cadence version "
                 "releases, run depotsync list remote cadence releases command");
  }
  // An empty list is the same error as a filter that matches nothing, even with no release named.
  EXPECT_THROW(filterReleaseList(WithFilters({}), {}), NoReleasesError);
}

TEST(CadenceListTest, NameVersionsDistinctSortedAndFixedErrorTexts) {
  cadencedata::CadSlice list(kCadences.begin(), kCadences.end());
  list.push_back(Cad("fast", "2020"));
  EXPECT_EQ(GetCadenceNameVer(list),
            (Strings{"ext-1", "fast-2020", "stable-2024.03", "stable-2024.09", "stable-2024.10"}));
  // The temporary error lives until the end of the full expression, so the pointer from what() is
  // still valid during the comparison.
  EXPECT_STREQ(InvalidOrvane4CommandError().what(),
               "Command not valid for order type. This command is applicable only for Orvane 4 "
               "(and up) orders");
  EXPECT_STREQ(NoRegistryCredentialsAvailableError().what(),
               "Registry credentials were not found for this order");
}

}  // namespace
}  // namespace depotsync::mirror
