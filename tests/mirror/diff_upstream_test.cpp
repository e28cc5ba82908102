// Diff of upstream and local against nginx with client-certificate
// verification and hand-made yum repositories: what a never-mirrored,
// complete or partly deleted local copy lacks, a mirror that a diff leaves as
// it found it, the order-wide diff with skipped and failing repositories.
#include "mirror/diff_upstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "downloader/downloader.h"
#include "errors/error.h"
#include "mirror/repo_type.h"
#include "order_server.h"
#include "support/mtls_server.h"
#include "transfer_repo.h"

namespace depotsync::mirror {
namespace {

namespace fs = std::filesystem;
using Keys = std::vector<std::string>;
using testrepo::FilesUnder;
using testrepo::Pkg;

constexpr char kA[] = "r/x/a-1.0-amd64_acme_linux_8-yum";
constexpr char kB[] = "r/x/b-1.0-amd64_acme_linux_8-yum";
constexpr char kDocker[] = "r/x/img-1.0-amd64_acme_linux_8-docker";

Keys Sorted(Keys keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

class DiffUpstreamTest : public OrderServerTest {
 protected:
  void SetUp() override {
    OrderServerTest::SetUp();
    m_.cfg->Output = work_;
    m_.cfg->Workers = 2;
    m_.cfg->WithoutProgress = true;
  }

  fs::path Upstream(const std::string& path) const {
    return fs::path(server_->docroot()) / prefix_.substr(1) / path;
  }
  fs::path Local(const std::string& path) const { return fs::path(work_) / path; }

  // An upstream repository of three packages: two versions of tool and one lib.
  void ServeRepo(const std::string& path) {
    testrepo::WriteYumRepo(Upstream(path).string(),
                           {Pkg("tool", "1.0", "tool one"), Pkg("tool", "1.1", "tool one one"),
                            Pkg("lib", "2.0", "library")});
  }
  void ServeOrder(const std::vector<std::string>& repos) {
    std::string list;
    for (const auto& r : repos)
      list += (list.empty() ? "" : ",") + ("{\"repoPath\":\"" + r + "\"}");
    Serve("/entitlements.json", "{\"version\":\"2\",\"repoList\":[" + list + "]}");
    Serve("/location_group_declarations.json", "{}");
  }
  Keys AllKeys(const std::string& path) const {
    Keys keys;
    for (const auto& p :
         {"tool-1.0-1.noarch.rpm", "tool-1.1-1.noarch.rpm", "lib-2.0-1.noarch.rpm"}) {
      keys.push_back(std::string(path) + "/Packages/" + p);
    }
    return Sorted(keys);
  }
};

TEST_F(DiffUpstreamTest, NeverMirroredListsEverythingAndLeavesNothing) {
  ServeRepo(kA);
  EXPECT_EQ(Sorted(DiffOne({}, m_, kA, "yum")), AllKeys(kA));
  // Neither the fetched index nor a directory made for it stays.
  EXPECT_FALSE(fs::exists(fs::path(work_) / "r"));
  EXPECT_EQ(Sorted(DiffOne({}, m_, kA, "yum")), AllKeys(kA));
  // Package files without a local index that lists them count as absent.
  fs::create_directories(Local(kA) / "Packages");
  for (const auto& p : {"tool-1.0-1.noarch.rpm", "lib-2.0-1.noarch.rpm"}) {
    fs::copy_file(Upstream(kA) / "Packages" / p, Local(kA) / "Packages" / p);
  }
  EXPECT_EQ(Sorted(DiffOne({}, m_, kA, "yum")), AllKeys(kA));
  // Mirrored, then two package files lost: only those two are listed.
  NewRemoteRepo(m_.cfg, kA, "yum")->Mirror({});
  for (const auto& p : {"tool-1.0-1.noarch.rpm", "lib-2.0-1.noarch.rpm"}) {
    fs::remove(Local(kA) / "Packages" / p);
  }
  EXPECT_EQ(Sorted(DiffOne({}, m_, kA, "yum")),
            Sorted({std::string(kA) + "/Packages/tool-1.0-1.noarch.rpm",
                    std::string(kA) + "/Packages/lib-2.0-1.noarch.rpm"}));
}

TEST_F(DiffUpstreamTest, CompleteCopyHasNothingNewAndLatestComparesNewestOnly) {
  ServeRepo(kA);
  NewRemoteRepo(m_.cfg, kA, "yum")->Mirror({});
  EXPECT_EQ(DiffOne({}, m_, kA, "yum"), Keys{});
  // A new upstream release replaces tool 1.1 by 1.2: only that one is new, and
  // the local copy keeps its own index (no file more, none less).
  const std::set<std::string> mirrored = FilesUnder(Local(kA));
  testrepo::WriteYumRepo(Upstream(kA).string(),
                         {Pkg("tool", "1.0", "tool one"), Pkg("tool", "1.2", "tool one two"),
                          Pkg("lib", "2.0", "library")});
  EXPECT_EQ(DiffOne({}, m_, kA, "yum"), Keys{std::string(kA) + "/Packages/tool-1.2-1.noarch.rpm"});
  EXPECT_EQ(FilesUnder(Local(kA)), mirrored);
  EXPECT_EQ(DiffOne({}, m_, kA, "yum"), Keys{std::string(kA) + "/Packages/tool-1.2-1.noarch.rpm"});
  // Latest-only on a fresh mirror: the newest of each name.
  fs::remove_all(Local(kA));
  m_.cfg->Latest = true;
  EXPECT_EQ(Sorted(DiffOne({}, m_, kA, "yum")),
            Sorted({std::string(kA) + "/Packages/tool-1.2-1.noarch.rpm",
                    std::string(kA) + "/Packages/lib-2.0-1.noarch.rpm"}));
}

TEST_F(DiffUpstreamTest, AllHasAnEntryPerHandledRepositoryEvenWhenEmpty) {
  ServeRepo(kA);
  ServeRepo(kB);
  ServeOrder({kB, kDocker, kA});
  NewRemoteRepo(m_.cfg, kB, "yum")->Mirror({});
  const auto result = DiffAll({}, m_, "");
  ASSERT_EQ(result.size(), 2u);  // the docker repository is skipped without the feature flag
  EXPECT_EQ(Sorted(result.at(kA)), AllKeys(kA));
  EXPECT_EQ(result.at(kB), Keys{});
  // One type only.
  EXPECT_EQ(DiffAll({}, m_, "docker").size(), 0u);
}

TEST_F(DiffUpstreamTest, FailuresEndTheDiffAndCommitNothing) {
  ServeRepo(kA);
  ServeOrder({kA, kB});  // kB is not served: its priming fails after kA was diffed
  try {
    DiffAll({}, m_, "");
    FAIL() << "no error";
  } catch (const downloader::DownloadError& e) {
    EXPECT_EQ(e.StatusCode, 404);
  }
  EXPECT_TRUE(FilesUnder(Local(kB)).empty());
  // A named repository of an unsupported type is an error, not a skip.
  EXPECT_THROW(DiffOne({}, m_, kDocker, "docker"), RegistryCommandError);
  EXPECT_THROW(DiffOne({}, m_, kA, "APT"), InvalidRepositoryTypeError);
  // A corrupt upstream primary file: an error, and the local index stays as it was.
  NewRemoteRepo(m_.cfg, kA, "yum")->Mirror({});
  const std::set<std::string> before = FilesUnder(Local(kA));
  testrepo::WriteYumRepo(Upstream(kA).string(), {Pkg("x", "1", "x")});
  for (const auto& f : FilesUnder(Upstream(kA) / "repodata")) {
    if (f.find("primary") != std::string::npos) {
      testsupport::WriteFile((Upstream(kA) / "repodata" / f).string(), "not gzip");
    }
  }
  EXPECT_ANY_THROW(DiffOne({}, m_, kA, "yum"));
  EXPECT_EQ(FilesUnder(Local(kA)), before);
}

}  // namespace
}  // namespace depotsync::mirror
