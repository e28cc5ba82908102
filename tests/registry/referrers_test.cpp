// Where a pull finds an image's referrers: the referrers API with its pages;
// where a registry has none (404, 400, 406, or an answer that is no index) the
// tag "sha256-<hex>"; and the referrers file, written again by every pull.
#include "registry/referrers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "errors/error.h"
#include "registry/client.h"
#include "support/mtls_server.h"
#include "support/registry_fake.h"
#include "support/sha256_text.h"
#include "support/temp_dir.h"
#include "verify/digest.h"

namespace depotsync::registry {
namespace {

using testsupport::RegistryFake;

// Digests and sizes are computed from the blob texts, so a manifest names exactly the blobs that
// Answer serves for the same strings. An empty `artifact_type` leaves the key out, as for the
// image. The texts are pasted in without JSON escaping, so pass only strings that need none.
std::string ManifestOf(const std::string& config, const std::string& layer,
                       const std::string& artifact_type = "") {
  std::string m = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)";
  if (!artifact_type.empty()) m += R"("artifactType":")" + artifact_type + R"(",)";
  return m + R"("config":{"digest":")" + testsupport::Sha256Digest(config) + R"(","size":)" +
         std::to_string(config.size()) + R"(},"layers":[{"digest":")" +
         testsupport::Sha256Digest(layer) + R"(","size":)" + std::to_string(layer.size()) + "}]}";
}

// Entries keep the order of `manifests`, which the tests rely on when they compare digest lists.
// No manifests give a valid index with an empty list.
std::string IndexOf(const std::vector<std::string>& manifests) {
  std::string index = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json",)"
                      R"("manifests":[)";
  for (std::size_t i = 0; i < manifests.size(); ++i) {
    index += std::string(i == 0 ? "" : ",") +
             R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
             testsupport::Sha256Digest(manifests[i]) + R"(","size":)" +
             std::to_string(manifests[i].size()) + "}";
  }
  return index + "]}";
}

// ns/img:1 with two artifacts that refer to it; how the referrers API answers
// is the test's: `api_status` and `api_type` for its first page, which lists
// the first artifact and links to a second page with the second when
// `paged`. The tag "sha256-<hex>" lists the artifacts of `tag_listed`.
class ReferringRegistry {
 public:
  // Fills the fields without `mu_`: the tests send requests only once the object is built. Both
  // artifacts share the config blob "{}", so five blobs serve three manifests.
  ReferringRegistry() {
    for (const std::string& blob : {std::string("config"), std::string("layer"), std::string("{}"),
                                    std::string("sbom one"), std::string("sbom two")}) {
      blobs_[testsupport::Sha256Digest(blob)] = blob;
    }
    image_ = ManifestOf("config", "layer");
    artifacts_ = {ManifestOf("{}", "sbom one", "application/spdx+json"),
                  ManifestOf("{}", "sbom two", "application/spdx+json")};
  }

  std::string url() const { return server_.url(); }
  std::string digest() const { return testsupport::Sha256Digest(image_); }
  const std::vector<std::string>& artifacts() const { return artifacts_; }
  // All four values change under one lock, so a request sees either the old setup or the new one,
  // not a mix. An empty `tag_listed` makes the tag itself answer 404.
  void Set(int status, std::string type, bool paged, std::vector<std::string> tag_listed) {
    std::lock_guard lock(mu_);
    api_status_ = status;
    api_type_ = std::move(type);
    paged_ = paged;
    tag_listed_ = std::move(tag_listed);
  }
  // The query is joined on again, so the request for the second page ("...?last=1") can be counted
  // apart from the one for the first.
  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    for (const testsupport::RecordedRequest& r : server_.Requests()) {
      paths.push_back(r.path + (r.query.empty() ? "" : "?" + r.query));
    }
    return paths;
  }

 private:
  void Answer(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    const std::string repo = "/v2/ns/img/";
    const std::string manifests = repo + "manifests/";
    // The digest starts with "sha256:", seven characters, so substr(7) leaves the bare hex.
    const std::string tag = "sha256-" + digest().substr(7);
    if (req.path == manifests + "1") {
      res.set_content(image_, "application/vnd.oci.image.manifest.v1+json");
    } else if (req.path == manifests + tag && !tag_listed_.empty()) {
      res.set_content(IndexOf(tag_listed_), kOCIIndexType);
    } else if (req.path == repo + "referrers/" + digest()) {
      // The body is an index of artifacts even when the status is 404 or the type is text/html. A
      // client that read it regardless would list both artifacts where the tests expect only the
      // one behind the tag.
      res.status = api_status_;
      if (req.has_param("last")) {
        res.set_content(IndexOf({artifacts_[1]}), kOCIIndexType);
      } else if (paged_) {
        // The link is a path without scheme or host, so the client has to resolve it against the
        // registry. The second page carries no Link header, which ends the paging.
        res.set_header("Link", "</v2/ns/img/referrers/" + digest() + "?last=1>; rel=\"next\"");
        res.set_content(IndexOf({artifacts_[0]}), api_type_);
      } else {
        res.set_content(IndexOf(artifacts_), api_type_);
      }
    } else if (req.path.starts_with(manifests)) {
      // The tag ends up here too when `tag_listed_` is empty; it matches no artifact's digest and
      // so gets the 404 below.
      for (const std::string& a : artifacts_) {
        if (req.path == manifests + testsupport::Sha256Digest(a)) {
          res.set_content(a, "application/vnd.oci.image.manifest.v1+json");
          return;
        }
      }
      res.status = 404;
    } else if (req.path.starts_with(repo + "blobs/") &&
               blobs_.count(req.path.substr(repo.size() + 6)) != 0) {
      // "blobs/" is six characters, so the rest of the path is the digest that keys `blobs_`. The
      // count in the condition makes sure that at() finds it.
      res.set_content(blobs_.at(req.path.substr(repo.size() + 6)), "application/octet-stream");
    } else {
      res.status = 404;
    }
  }

  std::mutex mu_;
  std::string image_;
  std::vector<std::string> artifacts_;
  std::map<std::string, std::string> blobs_;
  int api_status_ = 404;
  std::string api_type_;
  bool paged_ = false;
  std::vector<std::string> tag_listed_;
  // Declared last, so the server is built after the fields that Answer reads through `this` and
  // destroyed before them. Moving it up would let a handler touch fields that are gone.
  RegistryFake server_{
      [this](const httplib::Request& req, httplib::Response& res) { Answer(req, res); }};
};

class PullReferrers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The client checks the registry's certificate against this CA. Unsetting SSL_CERT_DIR keeps a
    // directory from the caller's environment out of the trusted roots.
    setenv("SSL_CERT_FILE", testsupport::Certificates().ca.c_str(), 1);
    unsetenv("SSL_CERT_DIR");
  }
  std::string location() const { return registry_.url().substr(8) + "/ns/img:1"; }
  // The digests the cached referrers file lists, or {"none"} without a file.
  std::vector<std::string> listed() const {
    // The file name joins "sha256" and the hex with an underscore, while the tag uses a hyphen.
    const std::string file =
        dir_.path().string() + "/docker/v2/ns/img/referrers/sha256_" + registry_.digest().substr(7);
    // {"none"} keeps a missing file apart from a file whose list is empty, which would give {}.
    if (!std::filesystem::exists(file)) return {"none"};
    std::vector<std::string> digests;
    for (const location::Descriptor& d : location::ParseIndexManifestFile(file).Manifests) {
      digests.push_back(d.Digest);
    }
    return digests;
  }
  // Each call makes a new client over the same output directory, so only the files on disk carry
  // over from one pull to the next.
  std::unique_ptr<Client> client() const {
    Config cfg;
    cfg.Output = dir_.path().string();
    return New(cfg);
  }

  testsupport::TempDir dir_{"pull_referrers_test"};
  ReferringRegistry registry_;
};

TEST_F(PullReferrers, TheTagStandsInWhereTheRegistryHasNoReferrersAPI) {
  const std::string one = testsupport::Sha256Digest(registry_.artifacts()[0]);
  const std::string two = testsupport::Sha256Digest(registry_.artifacts()[1]);
  const std::string tag_path = "/v2/ns/img/manifests/sha256-" + registry_.digest().substr(7);
  struct Case {
    int status;
    std::string type;  // of the referrers answer
    bool paged;
    std::vector<std::string> want;
    bool tag_asked;
  };
  const std::vector<Case> cases = {
      {200, kOCIIndexType, false, {one, two}, false},
      {200, "application/vnd.oci.image.index.v1+json; charset=utf-8", false, {one, two}, false},
      {200, kOCIIndexType, true, {one, two}, false},  // both pages
      {404, "text/plain", false, {two}, true},
      {400, "application/json", false, {two}, true},
      {406, "application/json", false, {two}, true},
      {200, "text/html", false, {two}, true},  // a page, not an index: no API there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.type + (c.paged ? " paged" : ""));
    // The tag lists only the second artifact while the API lists both. So {one, two} shows that
    // the API was used, and {two} that the tag was.
    registry_.Set(c.status, c.type, c.paged, {registry_.artifacts()[1]});
    // The server's record grows over all cases; counting from here leaves only the requests of
    // this pull.
    const std::size_t before = registry_.Paths().size();
    client()->Pull(context::Context(), location());
    EXPECT_EQ(listed(), c.want);
    const std::vector<std::string> paths = registry_.Paths();
    const std::vector<std::string> sent(paths.begin() + static_cast<std::ptrdiff_t>(before),
                                        paths.end());
    EXPECT_EQ(std::count(sent.begin(), sent.end(), tag_path), c.tag_asked ? 1 : 0);
    EXPECT_EQ(std::count(sent.begin(), sent.end(),
                         "/v2/ns/img/referrers/" + registry_.digest() + "?last=1"),
              c.paged ? 1 : 0);
  }
}

TEST_F(PullReferrers, OtherAnswersOfTheReferrersAPIFailThePull) {
  // The tag is ready to answer, so a client that wrongly fell back on a 500 would finish the pull
  // and reach FAIL.
  registry_.Set(500, "application/json", false, {registry_.artifacts()[1]});
  try {
    client()->Pull(context::Context(), location());
    FAIL() << "expected an error";
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.StatusCode, 500);
  }
}

TEST_F(PullReferrers, EveryPullReadsTheReferrersAgain) {
  const std::string one = testsupport::Sha256Digest(registry_.artifacts()[0]);
  const std::string two = testsupport::Sha256Digest(registry_.artifacts()[1]);
  // Neither the API nor the tag has anything: the pull still succeeds and leaves no referrers
  // file.
  registry_.Set(404, "text/plain", false, {});
  client()->Pull(context::Context(), location());
  EXPECT_EQ(listed(), std::vector<std::string>{"none"});
  // Referrers added since are seen by the next pull, and referrers no longer
  // listed are dropped from the file.
  registry_.Set(404, "text/plain", false, {registry_.artifacts()[0], registry_.artifacts()[1]});
  client()->Pull(context::Context(), location());
  EXPECT_EQ(listed(), (std::vector<std::string>{one, two}));
  registry_.Set(404, "text/plain", false, {registry_.artifacts()[1]});
  client()->Pull(context::Context(), location());
  EXPECT_EQ(listed(), std::vector<std::string>{two});
}

TEST(ReferrersNames, TagsFormatsContentTypesAndLinks) {
  const std::pair<std::string, std::string> hash{"sha256", std::string(64, 'a')};
  EXPECT_EQ(ReferrersTag(hash), "sha256-" + std::string(64, 'a'));
  EXPECT_EQ(SignatureTag(hash), "sha256-" + std::string(64, 'a') + ".sig");
  EXPECT_TRUE(UnsupportedSignatureFormat("application/vnd.dev.sigstore.bundle.v0.3+json"));
  EXPECT_TRUE(UnsupportedSignatureFormat("application/vnd.cncf.notary.signature"));
  EXPECT_FALSE(UnsupportedSignatureFormat(kSignatureArtifact));
  EXPECT_FALSE(UnsupportedSignatureFormat("application/spdx+json"));
  // A leading blank, mixed case, a blank before the semicolon and a parameter must not keep the
  // type from matching.
  EXPECT_TRUE(IsIndexContentType(" Application/Vnd.OCI.Image.Index.v1+json ; charset=utf-8"));
  EXPECT_FALSE(IsIndexContentType("application/vnd.oci.image.manifest.v1+json"));
  EXPECT_FALSE(IsIndexContentType(""));
  struct Case {
    std::string header;
    std::optional<std::string> want;
  };
  // The cases cover a relative target, a "next" that comes second and has no quotes around its rel
  // value, a header with only "prev", an empty header, and a target without its closing ">", which
  // gives no link even though rel says "next".
  const std::vector<Case> cases = {
      {R"(</v2/a/referrers/x?last=1>; rel="next")", "/v2/a/referrers/x?last=1"},
      {R"(<https://r/first>; rel="prev", <https://r/next>; rel=next)", "https://r/next"},
      {R"(<https://r/prev>; rel="prev")", std::nullopt},
      {"", std::nullopt},
      {"<unclosed; rel=\"next\"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(NextLink(c.header), c.want);
  }
}

}  // namespace
}  // namespace depotsync::registry
