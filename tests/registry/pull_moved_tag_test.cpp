// A pull into a cache that already holds the tag's manifest: the cached file is
// reused while it is the content the caller saw at the registry, and fetched
// again (with the blobs it newly names) once the tag has moved.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "registry/cache_files.h"
#include "registry/client.h"
#include "support/mtls_server.h"
#include "support/registry_fake.h"
#include "support/temp_dir.h"
#include "verify/digest.h"

namespace depotsync::registry {
namespace {

using testsupport::RegistryFake;

// Returns the digest in the prefixed form that manifests, blob paths and Pull all use, so one
// helper serves for each of them.
std::string sha256(const std::string& text) {
  verify::Hasher h(verify::DigestAlgorithm::kSHA256);
  h.Update(text.data(), text.size());
  return "sha256:" + verify::HexEncode(h.Final());
}

// A registry of one repository, ns/img, whose tag "1" the test moves; every
// blob it ever named stays served, and it has no referrers.
class MovingTagRegistry {
 public:
  // Makes the tag name a manifest of one layer with `layer` and returns that manifest.
  std::string Move(const std::string& layer) {
    // Answer takes the same mutex, so a request sees the registry either before or after a move,
    // never with a manifest whose blobs are not yet stored.
    std::lock_guard lock(mu_);
    // The config text depends on the layer, so each new layer also brings a new config digest for
    // the pull to fetch.
    const std::string config = "config of " + layer;
    blobs_[sha256(layer)] = layer;
    blobs_[sha256(config)] = config;
    manifest_ = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
                R"("config":{"digest":")" +
                sha256(config) + R"(","size":)" + std::to_string(config.size()) +
                R"(},"layers":[{"digest":")" + sha256(layer) + R"(","size":)" +
                std::to_string(layer.size()) + "}]}";
    return manifest_;
  }
  std::string url() const { return server_.url(); }
  // Counts requests by the tag's path alone; blob requests do not change the number.
  std::size_t ManifestRequests() const {
    return server_.RequestsTo("/v2/ns/img/manifests/1").size();
  }

 private:
  // Blobs are looked up by the digest that follows the prefix. Other paths, referrers among them,
  // get a 404.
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
  // Declared last so that the mutex, manifest and blobs its handler uses are built before the
  // server and destroyed after it.
  RegistryFake server_{
      [this](const httplib::Request& req, httplib::Response& res) { Answer(req, res); }};
};

// A file that cannot be opened gives an empty string, which then fails the comparison with a
// manifest.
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
  // Runs before the first fixture is built, and so before client_ exists. OpenSSL takes its
  // default CA file from this variable, which lets the client accept the fake registry's
  // certificate.
  static void SetUpTestSuite() {
    setenv("SSL_CERT_FILE", testsupport::Certificates().ca.c_str(), 1);
    unsetenv("SSL_CERT_DIR");
  }
  std::string location() const { return registry_.url().substr(8) + "/ns/img:1"; }
  std::string cachedManifest() const {
    return readFile(ImageManifestFile(dir_.path().string(), location::ParseLocation(location())));
  }
  bool cached(const std::string& blob) const {
    return std::filesystem::exists(location::BlobFile(dir_.path().string(), sha256(blob)));
  }

  // The client is created with this directory as its output, so dir_ has to be declared before
  // client_.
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

  // The request counts are running totals over one shared cache, so the steps depend on their
  // order.
  struct Step {
    const char* what;
    std::string expected;  // the digest handed to Pull
    std::size_t requests;  // manifest requests so far
  };
  // The tag moves before the steps run, so the first three show the cached manifest being kept
  // although the registry already serves another.
  const std::string second = registry_.Move("layer two");
  // The sha512 value has the full 128 digits, so only its kind sets it apart. The fourth step's
  // digest differs from the cached manifest and raises the count to 2; the fifth matches the file
  // just stored and leaves it there.
  const Step steps[] = {
      {"no digest: the cache answers", "", 1},
      {"the cached digest: the cache answers", sha256(first), 1},
      {"a digest of another kind cannot be compared", "sha512:" + std::string(128, 'a'), 1},
      {"the moved tag's digest: fetched again", sha256(second), 2},
      {"now cached", sha256(second), 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    client_->Pull(ctx, location(), step.expected);
    EXPECT_EQ(registry_.ManifestRequests(), step.requests);
  }
  EXPECT_EQ(cachedManifest(), second);
  // Fetching the manifest again must also bring in the layer and config that only the new one
  // names.
  EXPECT_TRUE(cached("layer two"));
  EXPECT_TRUE(cached("config of layer two"));
}

TEST_F(PullMovedTag, UnreadableCachedManifestIsFetchedAgain) {
  const std::string manifest = registry_.Move("layer");
  const std::string file =
      ImageManifestFile(dir_.path().string(), location::ParseLocation(location()));
  // No pull has run yet, so the manifest directory must be made first; an ofstream does not create
  // it.
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  // JSON cut off after its first field stands where the cached manifest belongs. The pull must
  // replace it and fetch the blobs instead of failing on it.
  std::ofstream(file) << "{\"schemaVersion\":2,";
  client_->Pull(context::Context(), location(), sha256(manifest));
  EXPECT_EQ(cachedManifest(), manifest);
  EXPECT_TRUE(cached("layer"));
}

}  // namespace
}  // namespace depotsync::registry
