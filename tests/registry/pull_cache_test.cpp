// Pulls and the image cache. A pull into a cache that already holds the tag's
// manifest: the cached file is reused while it is the content the caller saw
// at the registry, and fetched again (with the blobs it newly names) once the
// tag has moved. Images pulled side by side that share a blob fetch it once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "registry/cache_files.h"
#include "registry/client.h"
#include "support/mtls_server.h"
#include "support/registry_fake.h"
#include "support/sha256_text.h"
#include "support/temp_dir.h"
#include "verify/digest.h"

namespace depotsync::registry {
namespace {

using testsupport::RegistryFake;

// An OCI manifest naming `config` and the layers, each by the digest of its text.
std::string ManifestOf(const std::string& config, const std::vector<std::string>& layers) {
  std::string m = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
                  R"("config":{"digest":")" +
                  testsupport::Sha256Digest(config) + R"(","size":)" +
                  std::to_string(config.size()) + R"(},"layers":[)";
  for (std::size_t i = 0; i < layers.size(); ++i) {
    m += std::string(i == 0 ? "" : ",") + R"({"digest":")" + testsupport::Sha256Digest(layers[i]) +
         R"(","size":)" + std::to_string(layers[i].size()) + "}";
  }
  return m + "]}";
}

// A registry of one repository, ns/img, whose tag "1" the test moves; every
// blob it ever named stays served, and it has no referrers.
class MovingTagRegistry {
 public:
  // Makes the tag name a manifest of one layer with `layer` and returns that manifest.
  std::string Move(const std::string& layer) {
    std::lock_guard lock(mu_);
    const std::string config = "config of " + layer;
    blobs_[testsupport::Sha256Digest(layer)] = layer;
    blobs_[testsupport::Sha256Digest(config)] = config;
    manifest_ = ManifestOf(config, {layer});
    return manifest_;
  }
  std::string url() const { return server_.url(); }
  std::size_t ManifestRequests() const {
    return server_.RequestsTo("/v2/ns/img/manifests/1").size();
  }

 private:
  void Answer(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    const std::string blobs = "/v2/ns/img/blobs/";
    if (req.path == "/v2/ns/img/manifests/1") {
      res.set_content(manifest_, "application/vnd.oci.image.manifest.v1+json");
    } else if (req.path.starts_with(blobs) && blobs_.count(req.path.substr(blobs.size())) != 0) {
      res.set_content(blobs_.at(req.path.substr(blobs.size())), "application/octet-stream");
    } else {
      res.status = 404;
    }
  }

  std::mutex mu_;
  std::string manifest_;
  std::map<std::string, std::string> blobs_;
  RegistryFake server_{
      [this](const httplib::Request& req, httplib::Response& res) { Answer(req, res); }};
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::unique_ptr<Client> NewClient(const std::string& output) {
  Config cfg;
  cfg.Output = output;
  return New(cfg);
}

class PullMovedTag : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("SSL_CERT_FILE", testsupport::Certificates().ca.c_str(), 1);
    unsetenv("SSL_CERT_DIR");
  }
  std::string location() const { return registry_.url().substr(8) + "/ns/img:1"; }
  std::string cachedManifest() const {
    return readFile(ImageManifestFile(dir_.path().string(), location::ParseLocation(location())));
  }
  bool cached(const std::string& blob) const {
    return std::filesystem::exists(
        location::BlobFile(dir_.path().string(), testsupport::Sha256Digest(blob)));
  }

  testsupport::TempDir dir_{"pull_moved_tag_test"};
  MovingTagRegistry registry_;
  std::unique_ptr<Client> client_ = NewClient(dir_.path().string());
};

TEST_F(PullMovedTag, CachedManifestIsReusedUntilTheTagMoves) {
  const context::Context ctx;
  const std::string first = registry_.Move("layer one");
  client_->Pull(ctx, location());
  ASSERT_EQ(cachedManifest(), first);
  ASSERT_EQ(registry_.ManifestRequests(), 1u);

  struct Step {
    const char* what;
    std::string expected;  // the digest handed to Pull
    std::size_t requests;  // manifest requests so far
  };
  const std::string second = registry_.Move("layer two");
  const Step steps[] = {
      {"no digest: the cache answers", "", 1},
      {"the cached digest: the cache answers", testsupport::Sha256Digest(first), 1},
      {"a digest of another kind cannot be compared", "sha512:" + std::string(128, 'a'), 1},
      {"the moved tag's digest: fetched again", testsupport::Sha256Digest(second), 2},
      {"now cached", testsupport::Sha256Digest(second), 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    client_->Pull(ctx, location(), step.expected);
    EXPECT_EQ(registry_.ManifestRequests(), step.requests);
  }
  EXPECT_EQ(cachedManifest(), second);
  EXPECT_TRUE(cached("layer two"));
  EXPECT_TRUE(cached("config of layer two"));
}

TEST_F(PullMovedTag, UnreadableCachedManifestIsFetchedAgain) {
  const std::string manifest = registry_.Move("layer");
  const std::string file =
      ImageManifestFile(dir_.path().string(), location::ParseLocation(location()));
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream(file) << "{\"schemaVersion\":2,";
  client_->Pull(context::Context(), location(), testsupport::Sha256Digest(manifest));
  EXPECT_EQ(cachedManifest(), manifest);
  EXPECT_TRUE(cached("layer"));
}

// Two images, ns/a:1 and ns/b:1, on one layer they share. The registry holds
// its answer for the shared layer until both manifests were asked for, so
// that the two pulls overlap at that layer.
class SharedLayerRegistry {
 public:
  static constexpr const char* kBase = "the shared base layer";

  std::string url() const { return server_.url(); }
  std::size_t Requests(const std::string& path) const { return server_.RequestsTo(path).size(); }

 private:
  void Answer(const httplib::Request& req, httplib::Response& res) {
    for (const char* name : {"a", "b"}) {
      const std::string config = std::string("config of ") + name;
      const std::string blobs = std::string("/v2/ns/") + name + "/blobs/";
      if (req.path == std::string("/v2/ns/") + name + "/manifests/1") {
        {
          std::lock_guard lock(mu_);
          ++manifests_;
        }
        asked_.notify_all();
        res.set_content(ManifestOf(config, {kBase}), "application/vnd.oci.image.manifest.v1+json");
        return;
      }
      if (req.path == blobs + testsupport::Sha256Digest(config)) {
        res.set_content(config, "application/octet-stream");
        return;
      }
      if (req.path == blobs + testsupport::Sha256Digest(kBase)) {
        std::unique_lock lock(mu_);
        asked_.wait_for(lock, std::chrono::seconds(5), [&] { return manifests_ == 2; });
        res.set_content(kBase, "application/octet-stream");
        return;
      }
    }
    res.status = 404;
  }

  std::mutex mu_;
  std::condition_variable asked_;
  int manifests_ = 0;
  RegistryFake server_{
      [this](const httplib::Request& req, httplib::Response& res) { Answer(req, res); }};
};

TEST(PullSharedLayer, ImagesPulledSideBySideFetchTheirSharedLayerOnce) {
  setenv("SSL_CERT_FILE", testsupport::Certificates().ca.c_str(), 1);
  unsetenv("SSL_CERT_DIR");
  testsupport::TempDir dir("pull_shared_layer_test");
  SharedLayerRegistry registry;
  std::unique_ptr<Client> client = NewClient(dir.path().string());
  const std::string host = registry.url().substr(8);
  const context::Context ctx;
  auto pull = [&](const std::string& name) { client->Pull(ctx, host + "/ns/" + name + ":1"); };
  std::future<void> a = std::async(std::launch::async, pull, "a");
  std::future<void> b = std::async(std::launch::async, pull, "b");
  a.get();
  b.get();
  const std::string base = testsupport::Sha256Digest(SharedLayerRegistry::kBase);
  EXPECT_EQ(
      registry.Requests("/v2/ns/a/blobs/" + base) + registry.Requests("/v2/ns/b/blobs/" + base),
      1u);
  EXPECT_EQ(readFile(location::BlobFile(dir.path().string(), base)), SharedLayerRegistry::kBase);
}

}  // namespace
}  // namespace depotsync::registry
