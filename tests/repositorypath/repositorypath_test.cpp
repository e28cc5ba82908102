#include "repositorypath/repositorypath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace depotsync::repositorypath {
namespace {

RepositoryPath Basic(const std::string& path) {
  RepositoryPath rp;
  rp.Path = path;
  rp.Type = "yum";
  return rp;
}

RepositoryPath Full(std::string path, std::string level, std::string stage, std::string orderable,
                    std::string version, std::string platform_id, std::string type,
                    std::string sub_type, Platform platform) {
  return RepositoryPath{std::move(path),      std::move(level),    std::move(stage),
                        std::move(orderable), std::move(version),  std::move(platform_id),
                        std::move(type),      std::move(sub_type), std::move(platform)};
}

TEST(NewTest, ParsesRepositoryPaths) {
  const Platform acme{"amd64", "acme", "linux", "8"};
  const std::vector<RepositoryPath> cases = {
      Full("r/shipped-x/base-1.0-amd64_acme_linux_8-metayumzavmd", "shipped", "x", "base", "1.0",
           "amd64-acme-linux-8", "zavmd", "metayum", acme),
      Full("r/x/base-1.0-amd64_acme_linux_8-apt", "", "", "base", "1.0", "amd64-acme-linux-8",
           "apt", "", acme),
      Basic("entitlements.json"),
      Basic(""),
      // three dash fields: the basic result, even with a level in the second segment
      Basic("r/shipped-x/base-1.0-amd64_acme_linux_8"),
      // levels: a word without a dash, an unknown word, extra parts
      Full("r/release/base-1.0-amd64_acme_linux_8-yum", "", "", "base", "1.0", "amd64-acme-linux-8",
           "yum", "", acme),
      Full("r/shipped-a-b/base-1.0-amd64_acme_linux_8-yum", "shipped", "a", "base", "1.0",
           "amd64-acme-linux-8", "yum", "", acme),
      Full("r/beta-a/base-1.0-amd64_acme_linux_8-yum", "", "", "base", "1.0", "amd64-acme-linux-8",
           "yum", "", acme),
      Full("r/Shipped-a/base-1.0-amd64_acme_linux_8-yum", "", "", "base", "1.0",
           "amd64-acme-linux-8", "yum", "", acme),
      Full("r/snapshot-/base-1.0-amd64_acme_linux_8-yum", "snapshot", "", "base", "1.0",
           "amd64-acme-linux-8", "yum", "", acme),
      // a fifth dash field is ignored; exactly "zavmd" has no sub-type
      Full("r/milestone-m2/base-1.0-amd64_acme_linux_8-docker-extra", "milestone", "m2", "base",
           "1.0", "amd64-acme-linux-8", "docker", "", acme),
      Full("r/x/base-1.0-amd64_acme_linux_8-zavmd", "", "", "base", "1.0", "amd64-acme-linux-8",
           "zavmd", "", acme),
      // platform parts after the fourth are ignored
      Full("r/x/base-1.0-amd64_acme_linux_8_9-yum", "", "", "base", "1.0", "amd64-acme-linux-8-9",
           "yum", "", acme),
      // a leading "/" gives an empty first segment; the second is then the level word
      Full("/shipped-x/base-1.0-amd64_acme_linux_8-yum", "shipped", "x", "base", "1.0",
           "amd64-acme-linux-8", "yum", "", acme),
      // the last segment itself may be the second one
      Full("shipped-x/base-1.0-amd64_acme_linux_8-apt", "", "", "base", "1.0", "amd64-acme-linux-8",
           "apt", "", acme),
      // fewer than four platform parts: the missing ones stay empty
      Full("r/x/base-1.0-amd64_acme-yum", "", "", "base", "1.0", "amd64-acme", "yum", "",
           Platform{"amd64", "acme", "", ""}),
      Full("r/x/base-1.0--yum", "", "", "base", "1.0", "", "yum", "", Platform{}),
  };
  for (const auto& want : cases) {
    EXPECT_EQ(New(want.Path), want) << want.Path;
  }
}

TEST(NewTest, LevelWords) {
  for (const char* word : {"snapshot", "milestone", "release", "shipped"}) {
    EXPECT_TRUE(isValidLevel(word)) << word;
  }
  for (const char* word : {"", "Release", "shipped ", "beta", "ship"}) {
    EXPECT_FALSE(isValidLevel(word)) << word;
  }
}

TEST(SliceTest, OrdersByPathBytes) {
  Slice s = {New("b/x"), New("a/y"), New("a/x"), New("B/x"), New("a/x/")};
  EXPECT_TRUE(s.Less(1, 0));
  EXPECT_FALSE(s.Less(0, 1));
  EXPECT_FALSE(s.Less(2, 2));
  s.Sort();
  std::vector<std::string> got;
  for (const auto& rp : s) got.push_back(rp.Path);
  EXPECT_EQ(got, (std::vector<std::string>{"B/x", "a/x", "a/x/", "a/y", "b/x"}));
}

}  // namespace
}  // namespace depotsync::repositorypath
