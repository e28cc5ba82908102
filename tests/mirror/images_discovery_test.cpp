// Image discovery against nginx with client-certificate verification: the
// image lists of an older order's "docker" repositories, the deployable units
// of an Orvane 4 order with the platform filter, and the registry host the
// references name.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "build_identity.h"
#include "downloader/downloader.h"
#include "mirror/images/images.h"
#include "order_server.h"
#include "repository/safe_path.h"
#include "repositorypath/filter.h"
#include "support/captured_log.h"

namespace depotsync::mirror {
namespace {

using Strings = std::vector<std::string>;
using Images = std::map<std::string, std::map<std::string, Strings>>;

constexpr char kDockerA[] = "r/x/imgs-1.0-amd64_acme_linux_8-docker";
constexpr char kDockerB[] = "r/y/more-2.0-arm64_acme_linux_9-docker";
constexpr char kYum[] = "r/x/base-1.0-amd64_acme_linux_8-yum";

class ImageDiscoveryTest : public OrderServerTest {
 protected:
  // A version "2" order of two image repositories and a yum repository.
  void ServeVersion2Order(const std::string& registry) {
    Serve("/entitlements.json", R"({"version":"2","repoList":[{"repoPath":")" +
                                    std::string(kDockerB) + R"("},{"repoPath":")" + kYum +
                                    R"("},{"repoPath":")" + kDockerA + R"("}])" + registry + "}");
    Serve("/location_group_declarations.json", "{}");
    Serve(std::string("/") + kDockerA + "/image_list.json", R"({"images":[
        {"name":"zav/app","manifests":[
           {"manifest_id":"sha256:aa","tags":["1.9.0-1.1","latest"]},
           {"manifest_id":"sha256:bb","tags":["1.10.0-1.1"]}]},
        {"name":"only-latest","manifests":[{"manifest_id":"sha256:cc","tags":["latest"]}]},
        {"name":"dup","manifests":[{"manifest_id":"sha256:dd","tags":["1.0.0-1.0"]}]},
        {"name":"other/dup","manifests":[{"manifest_id":"sha256:ee","tags":["2.0.0-1.0"]}]}]})");
    Serve(std::string("/") + kDockerB + "/image_list.json",
          R"({"images":[{"name":"tool","manifests":[
                {"manifest_id":"sha256:ff","tags":["3.0.0-1.0","3.0.0-1.0-sig"]}]}]})");
  }
  // A version "3" order: one supported cadence whose release lists image units
  // of two platforms (one tag twice) and a repository unit.
  void ServeVersion3Order() {
    Serve("/entitlements.json",
          R"({"version":"3","masterCadence":"/c/mc.json",
              "registry":{"location":"reg.example:5000/zav","username":"u","password":"p"}})");
    Serve("/c/mc.json", R"({"cadences":[{"name":"stable","version":"2024.09",
        "releases":"/c/stable.json","supportLevel":"SUPPORTED"}]})");
    Serve(
        "/c/stable.json",
        R"({"name":"stable","version":"2024.09","releases":[{"duList":"/c/r1.json","release":"2024.1"}]})");
    const auto unit = [](const std::string& name, const std::string& tag,
                         const std::string& platform, const std::string& type = "docker_tag") {
      return R"({"unitName":")" + name + R"(","unitPath":"zav/images","unitRef":"r/x/)" + name +
             "-1.0-" + platform + R"(-docker","unitTag":")" + tag + R"(","unitType":")" + type +
             R"("})";
    };
    Serve("/c/r1.json", R"({"deployableUnits":[)" + unit("app", "1.0.0-1.1", "amd64_acme_linux_8") +
                            "," + unit("app", "1.2.0-1.1", "arm64_acme_linux_9") + "," +
                            unit("app", "1.0.0-1.1", "amd64_acme_linux_8") + "," +
                            unit("app", "1.1.0-1.1", "amd64_acme_linux_8") + "," +
                            unit("repo", "", "amd64_acme_linux_8", "repo") + "]}");
  }
};

TEST_F(ImageDiscoveryTest, Version2OrderReadsTheImageListsOfItsDockerRepositories) {
  ServeVersion2Order("");
  EXPECT_EQ(
      getImagesV2(context::Context(), m_),
      (Images{{"imgs-1.0-amd64_acme_linux_8-docker",
               {{"app", {"1.9.0-1.1", "latest", "1.10.0-1.1"}},
                {"dup", {"2.0.0-1.0"}},  // the later image of a name replaces the earlier
                {"only-latest", {"latest"}}}},
              {"more-2.0-arm64_acme_linux_9-docker", {{"tool", {"3.0.0-1.0", "3.0.0-1.0-sig"}}}}}));

  // Without a registry in the order, the host is the delivery service's host.
  const std::string base = "127.0.0.1/imgs-1.0-amd64_acme_linux_8-docker/";
  EXPECT_EQ(ListDockerTags(context::Context(), m_),
            (Strings{base + "app:1.10.0-1.1", base + "app:1.9.0-1.1", base + "app:latest",
                     base + "dup:2.0.0-1.0",
                     "127.0.0.1/more-2.0-arm64_acme_linux_9-docker/tool:3.0.0-1.0"}));
  m_.cfg->Latest = true;
  EXPECT_EQ(ListDockerTags(context::Context(), m_),
            (Strings{base + "app:1.10.0-1.1", base + "dup:2.0.0-1.0",
                     "127.0.0.1/more-2.0-arm64_acme_linux_9-docker/tool:3.0.0-1.0"}));
}

TEST_F(ImageDiscoveryTest, Version2OrderIsReadOverOneConnectionAndItsEntitlementsOnce) {
  ServeVersion2Order("");
  getRemoteImages(context::Context(), m_);
  // nginx logs a request after answering it: the last order file read is
  // waited for, then every request of this test's order is in the log.
  ASSERT_EQ(server_->WaitForAccessLog(prefix_ + "/" + kDockerB + "/image_list.json", 1).size(), 1U);
  std::set<std::string> connections;
  std::size_t entitlements = 0;
  for (const std::string& line : server_->AccessLog()) {
    if (line.find(prefix_ + "/") == std::string::npos) continue;
    connections.insert(line.substr(0, line.find(' ')));
    if (line.find(prefix_ + "/entitlements.json") != std::string::npos) ++entitlements;
  }
  EXPECT_EQ(entitlements, 1U);
  EXPECT_EQ(connections.size(), 1U);
}

TEST_F(ImageDiscoveryTest, TheRegistryHostComesFromTheOrderOrTheUser) {
  ServeVersion2Order(R"(,"registry":{"location":"reg.example/zav","username":"u","password":"p"})");
  struct Case {
    std::string given;  // SourceRegistryLocation before discovery
    std::string host;
  };
  const std::vector<Case> cases = {
      {"", "reg.example/zav"},
      {"mine.example:5000", "mine.example:5000"},
      {build::kDeliveryHost, build::kRegistryHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    m_.cfg->SourceRegistryLocation = c.given;
    EXPECT_EQ(getRemoteImages(context::Context(), m_).hostname, c.host);
  }
  // The order's registry block filled the empty source-registry fields.
  EXPECT_EQ(m_.cfg->SourceRegistryUsername, "u");
}

TEST_F(ImageDiscoveryTest, ImageListOfARepositoryThatLeavesTheServiceTreeIsRefused) {
  Serve("/entitlements.json",
        R"({"repoList":[{"repoPath":"../../escape-1.0-amd64_acme_linux_8-docker"}]})");
  Serve("/location_group_declarations.json", "{}");
  EXPECT_THROW(getImagesV2(context::Context(), m_), repository::UnsafePathError);
}

TEST_F(ImageDiscoveryTest, Version3OrderTakesDockerTagUnitsOfThePlatform) {
  ServeVersion3Order();
  // No filter: every docker_tag unit, each tag once, in unit order.
  EXPECT_EQ(getImagesV3(context::Context(), m_),
            (Images{{"zav/images", {{"app", {"1.0.0-1.1", "1.2.0-1.1", "1.1.0-1.1"}}}}}));

  m_.cfg->PlatformFilter = repositorypath::NewFilter("amd64-acme-linux-8");
  const std::string log = testsupport::CapturedLog([&] {
    const HostRepoImgs found = getRemoteImages(context::Context(), m_);
    EXPECT_EQ(found.hostname, "reg.example:5000/zav");
    EXPECT_EQ(found.repoImgs, (Images{{"zav/images", {{"app", {"1.0.0-1.1", "1.1.0-1.1"}}}}}));
  });
  EXPECT_NE(log.find("found du app docker_tag"), std::string::npos) << log;
  EXPECT_NE(log.find("found du repo repo"), std::string::npos) << log;
  EXPECT_NE(log.find("skipping app docker_tag due to platform filter"), std::string::npos) << log;

  EXPECT_EQ(ListDockerTags(context::Context(), m_),
            (Strings{"reg.example:5000/zav/zav/images/app:1.0.0-1.1",
                     "reg.example:5000/zav/zav/images/app:1.1.0-1.1"}));
}

}  // namespace
}  // namespace depotsync::mirror
