// The order's image references as the image operations see them, from a local
// image cache (push-only) or from references given: version-tag ordering,
// "latest", the cache walk, the locations with their name filter and the stable
// namespace choice, the destination repositories, and sizes without images.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"
#include "mirror/images/images.h"
#include "registry/location/location.h"
#include "support/captured_log.h"
#include "support/mtls_server.h"
#include "support/temp_dir.h"

namespace depotsync::mirror {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using registry::location::Location;

class ImageTagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = std::make_shared<Config>();
    cfg->Output = dir_.Path("mirror");
    cfg->PushOnly = true;
    m_ = Mirror{cfg};
  }

  // Cached manifest files below docker/v2, one per tag of `image_dir`.
  void Cache(const std::string& image_dir, const Strings& tags) {
    for (const std::string& tag : tags) {
      testsupport::WriteFile(fmt::format("{}/{}/manifests/2/{}", CacheRoot(), image_dir, tag),
                             "{}");
    }
  }
  std::string CacheRoot() const { return registry::location::CacheRoot(m_.cfg->Output); }

  Strings Tags() { return ListDockerTags(context::Context(), m_); }
  Strings Texts(const std::vector<Location>& locations) {
    Strings out;
    for (const Location& loc : locations) out.push_back(loc.String());
    return out;
  }
  Strings Locations(const Strings& refs, const Strings& names = {}) {
    return Texts(getImageLocations(context::Context(), m_, refs, names));
  }

  testsupport::TempDir dir_{"ds-images-"};
  Mirror m_;
};

TEST_F(ImageTagsTest, VersionTagsAreOrderedNumericallyThenSortedAsText) {
  struct Case {
    const char* what;
    Strings tags;
    bool latest;
    Strings want;  // tags of the image "ns/app" in the result
  };
  const std::vector<Case> cases = {
      {"numeric order, latest after versions, text order at the end",
       {"latest", "1.10.0-1.1", "1.9.0-1.1"},
       false,
       {"1.10.0-1.1", "1.9.0-1.1", "latest"}},
      {"Latest keeps the highest version only",
       {"latest", "1.10.0-1.1", "1.9.0-1.1", "1.9.0-1.10"},
       true,
       {"1.10.0-1.1"}},
      {"release ordered numerically too", {"2.0.0-1.9", "2.0.0-1.10"}, true, {"2.0.0-1.10"}},
      {"an image with only latest is not listed", {"latest"}, false, {}},
      {"non-version tags are skipped",
       {"1.2-3.4", "1.2.3-4", "1.2.3-4.5.6", "v1.2.3-4.5", "1.2.3-4.5x", "1.2.3-4.5", "x1.2.3-4.5",
        "1.2.3.4-5.6", "1.2.3--4.5", "sha256_0123abcd"},
       false,
       {"1.2.3-4.5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(CacheRoot());
    Cache("ns/app", c.tags);
    m_.cfg->Latest = c.latest;
    Strings want;
    for (const std::string& tag : c.want) want.push_back("localhost.localdomain/ns/app:" + tag);
    EXPECT_EQ(Tags(), want);
  }
}

TEST_F(ImageTagsTest, PushOnlyWalksTheCacheWithoutLeavingIt) {
  Cache("a/b/img", {"1.0.0-1.1", "sha256_0123abcd", "latest"});
  Cache("top", {"2.0.0-1.0"});
  Cache("c/other", {"3.0.0-1.0"});
  testsupport::WriteFile(CacheRoot() + "/blobs/sha256_0123abcd", "blob");
  testsupport::WriteFile(CacheRoot() + "/a/b/img/referrers/sha256_0123abcd", "{}");
  // A tag directory reached through a link is outside the cache's own tree.
  testsupport::WriteFile(dir_.Path("outside/evil/manifests/2/9.9.9-9.9"), "{}");
  fs::create_directory_symlink(dir_.Path("outside"), CacheRoot() + "/linked");

  const HostRepoImgs local = getLocalImages(m_);
  EXPECT_EQ(local.hostname, "localhost.localdomain");
  using Images = std::map<std::string, std::map<std::string, Strings>>;
  EXPECT_EQ(local.repoImgs, (Images{{"", {{"top", {"2.0.0-1.0"}}}},
                                    {"a/b", {{"img", {"1.0.0-1.1", "latest", "sha256_0123abcd"}}}},
                                    {"c", {{"other", {"3.0.0-1.0"}}}}}));

  const std::string log = testsupport::CapturedLog([&] {
    EXPECT_EQ(Tags(), (Strings{"localhost.localdomain//top:2.0.0-1.0",
                               "localhost.localdomain/a/b/img:1.0.0-1.1",
                               "localhost.localdomain/a/b/img:latest",
                               "localhost.localdomain/c/other:3.0.0-1.0"}));
  });
  EXPECT_NE(log.find("tag: sha256_0123abcd"), std::string::npos) << log;
  EXPECT_NE(log.find("Skipping docker tag sha256_0123abcd"), std::string::npos) << log;
  EXPECT_NE(log.find("[[1.0.0-1.1 1.0.0 1.1]]"), std::string::npos) << log;

  // A mirror without an image cache is an error of the walk.
  m_.cfg->Output = dir_.Path("empty");
  EXPECT_THROW(getLocalImages(m_), PathError);
}

// A pull killed during a manifest download leaves its temporary file beside
// the tags; it is no tag. Tags whose names end in digits stay tags: committed
// with 0644, or with an older version's 0600 and a manifest inside.
TEST_F(ImageTagsTest, TheTemporaryFileOfAKilledPullIsNoTag) {
  Cache("ns/app", {"1.0.0-1.0", "2.0.0-1.0"});
  const std::string dir = CacheRoot() + "/ns/app/manifests/2/";
  testsupport::WriteFile(dir + "1.0.0-1.0830005280", "");
  ASSERT_EQ(::chmod((dir + "1.0.0-1.0830005280").c_str(), 0600), 0);
  testsupport::WriteFile(dir + "2.0.0-1.077", R"({"schemaVer)");
  ASSERT_EQ(::chmod((dir + "2.0.0-1.077").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((dir + "2.0.0-1.0").c_str(), 0600), 0);

  using Images = std::map<std::string, std::map<std::string, Strings>>;
  EXPECT_EQ(getLocalImages(m_).repoImgs, (Images{{"ns", {{"app", {"1.0.0-1.0", "2.0.0-1.0"}}}}}));
}

TEST_F(ImageTagsTest, LocationsAreFilteredDeduplicatedAndStable) {
  const Strings refs = {"reg/ns2/img:1.0.0-1.1",   "reg/ns1/img:1.0.0-1.1",
                        "reg/ns1/img:0.9.0-1.1",   "reg:5000/zz/app:2.0.0-1.0",
                        "reg/ns1/apple:1.0.0-1.0", "reg/ns1/img:1.0.0-1.1"};
  // A reference listed twice is kept once; one name and tag in two namespaces
  // are two images.
  const Strings want = {"reg:5000/zz/app:2.0.0-1.0", "reg/ns1/apple:1.0.0-1.0",
                        "reg/ns1/img:0.9.0-1.1", "reg/ns1/img:1.0.0-1.1", "reg/ns2/img:1.0.0-1.1"};
  EXPECT_EQ(Locations(refs), want);
  // The order does not depend on the input order.
  EXPECT_EQ(Locations({refs.rbegin(), refs.rend()}), want);

  EXPECT_EQ(Locations(refs, {"img", "nothing"}),
            (Strings{"reg/ns1/img:0.9.0-1.1", "reg/ns1/img:1.0.0-1.1", "reg/ns2/img:1.0.0-1.1"}));
  try {
    Locations(refs, {"im"});
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no matching images found");
  }
  EXPECT_THROW(Locations({"reg/ns/img:1.0.0-1.1", "img:1.0.0-1.1"}),
               registry::location::LocationParseError);

  // Without references the order's (here the cache's) tags are used.
  Cache("ns/img", {"1.0.0-1.1", "latest"});
  EXPECT_EQ(Locations({}), (Strings{"localhost.localdomain/ns/img:1.0.0-1.1",
                                    "localhost.localdomain/ns/img:latest"}));
}

TEST_F(ImageTagsTest, RequiredRepositoriesOncePerDestinationRepository) {
  const Strings refs = {"src/ns1/img:1.0.0-1.1", "src/ns1/img:1.0.0-1.2", "src/ns1/app:2.0.0-1.0",
                        "src/ns2/app:2.0.0-1.0"};
  struct Case {
    std::string destination;
    bool flatten;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"reg:5000/mirror",
       false,
       {"reg:5000/mirror/ns1/app", "reg:5000/mirror/ns2/app", "reg:5000/mirror/ns1/img"}},
      {"reg:5000/mirror", true, {"reg:5000/mirror/app", "reg:5000/mirror/img"}},
      {"reg:5000", true, {"reg:5000/app", "reg:5000/img"}},
      {"reg:5000//a//b/",
       false,
       {"reg:5000/a/b/ns1/app", "reg:5000/a/b/ns2/app", "reg:5000/a/b/ns1/img"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    m_.cfg->DestinationRegistry = c.destination;
    m_.cfg->FlattenDirectoryStructure = c.flatten;
    EXPECT_EQ(ListRequiredContainerRepositories(context::Context(), m_, refs, {}), c.want);
  }

  m_.cfg->DestinationRegistry.clear();
  try {
    ListRequiredContainerRepositories(context::Context(), m_, refs, {});
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "destination registry location required");
  }
}

TEST_F(ImageTagsTest, SizesNeedNoRegistryWithoutImagesAndFailOnTheFirstManifest) {
  Cache("ns/img", {"latest", "sha256_0123abcd"});
  EXPECT_EQ(GetContainerImageSizes(context::Context(), m_, {}, {}), 0);

  // A port of 127.0.0.1 that nothing listens on: bound, never listening.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  EXPECT_THROW(GetContainerImageSizes(context::Context(), m_, {host + "/ns/img:1.0.0-1.1"}, {}),
               Error);
  ::close(sock);
}

}  // namespace
}  // namespace depotsync::mirror
