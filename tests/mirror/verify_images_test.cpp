// Verification of a small image cache built by the test: intact, truncated,
// changed and missing blobs, the tags never verified, the platform filter.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mirror/config.h"
#include "mirror/images/images.h"
#include "repositorypath/filter.h"
#include "support/captured_log.h"
#include "support/sha256_text.h"
#include "support/temp_dir.h"
#include "verify/digest.h"

namespace depotsync::mirror {
namespace {

namespace fs = std::filesystem;

// Builds small image caches in a temporary directory, runs VerifyContainerRepos over them and
// compares the returned verdicts and the captured log with what each test expects. Cache stores
// blobs under their digests and manifests that name those digests, so blobs come first and the
// manifests are written from the digests they return. TwoImages lays out the common starting
// state. A test then damages one blob file or adds a broken manifest before it calls Verify, which
// ties the manifest paths kept at build time to the keys of the report.
const std::string kX86 = "app-1.0-x86_64_zav_el_8-docker";
const std::string kArm = "app-1.0-aarch64_zav_el_9-docker";

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A cache below a temporary output directory.
class Cache {
 public:
  // Stores `content` as a blob; returns its digest.
  std::string Blob(const std::string& content) {
    const std::string digest = testsupport::Sha256Digest(content);
    writeFile(BlobFile(digest), content);
    return digest;
  }
  // Replaces the first seven characters, the length of "sha256:", with "sha256_", so "sha256:ab12"
  // is stored as blobs/sha256_ab12.
  fs::path BlobFile(const std::string& digest) const {
    return root() / "blobs" / ("sha256_" + digest.substr(7));
  }
  // Caches the manifest of `base`/`image` under `tag`; returns its path
  // relative to the output directory.
  std::string Manifest(const std::string& base, const std::string& image, const std::string& tag,
                       const std::vector<std::string>& layers, const std::string& config) {
    // A comma goes in only when the text no longer ends in '[', so an empty layer list gives valid
    // JSON too. Each size is written as 1 whatever the blob's length, and intact images must still
    // pass, so the verdict expected here rests on the digest.
    std::string json = R"({"schemaVersion":2,"layers":[)";
    for (const std::string& digest : layers) {
      if (json.back() != '[') json += ',';
      json += R"({"digest":")" + digest + R"(","size":1})";
    }
    json += R"(],"config":{"digest":")" + config + R"(","size":1}})";
    const std::string relative = "docker/v2/" + base + "/" + image + "/manifests/2/" + tag;
    writeFile(dir_.path() / relative, json);
    return relative;
  }
  // Verifies with the platform filter `platform`; `log` receives the log text.
  std::map<std::string, bool> Verify(std::string* log, const std::string& platform = "") {
    auto cfg = std::make_shared<Config>();
    cfg->Output = dir_.path().string();
    cfg->PlatformFilter = repositorypath::NewFilter(platform);
    cfg->Workers = 2;
    cfg->WithoutProgress = true;
    // Filled inside the lambda because CapturedLog itself returns the log text. The keys have the
    // form Manifest returns, so tests compare the two directly.
    std::map<std::string, bool> report;
    *log = testsupport::CapturedLog(
        [&] { report = VerifyContainerRepos(context::Context(), Mirror{cfg}); });
    return report;
  }
  fs::path root() const { return dir_.path() / "docker/v2"; }

 private:
  testsupport::TempDir dir_{"verify_images_test"};
};

// Two images sharing a layer; the first with a signature manifest and "latest".
struct TwoImages {
  // The sharing decides the verdicts: a fault in `shared` reaches both images, one in `own` only
  // the first.
  explicit TwoImages(Cache& cache) {
    shared = cache.Blob("shared layer");
    own = cache.Blob("own layer of a");
    const std::string config = cache.Blob("config");
    a = cache.Manifest(kX86, "a", "1.0.0-1.1", {shared, own}, config);
    // The returned path is dropped because no report may contain it.
    cache.Manifest(kX86, "a", "latest", {cache.Blob("latest only")}, config);
    // The tag is "sha256_" and 64 hex digits, and neither blob is used by an image, so damage to
    // an image layer must leave this manifest verified.
    signature = cache.Manifest(kX86, "a", "sha256_" + std::string(64, '5'), {cache.Blob("payload")},
                               cache.Blob("{}"));
    b = cache.Manifest(kX86, "b", "2.0.0-1.1", {shared}, config);
  }
  std::string shared, own, a, b, signature;
};

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST(VerifyContainerReposTest, IntactCacheVerifiesEveryTagButLatest) {
  Cache cache;
  TwoImages images(cache);
  std::string log;
  // The maps are compared whole, so an entry for "latest" would fail the test just as a missing
  // one would.
  const std::map<std::string, bool> want = {
      {images.a, true}, {images.b, true}, {images.signature, true}};
  EXPECT_EQ(cache.Verify(&log), want);
  EXPECT_EQ(count(log, "Error: "), 0u) << log;
  EXPECT_NE(log.find("reading image manifest " + images.signature), std::string::npos) << log;
}

TEST(VerifyContainerReposTest, BadBlobFailsEveryManifestNamingIt) {
  struct Case {
    const char* what;
    bool shared;  // the fault is in the shared layer, else in a's own
    // A plain function pointer, so the lambdas below can capture nothing and get the blob's path
    // as their argument.
    void (*fault)(const fs::path& blob);
    const char* logged;  // the Error line's start
    bool for_blob;       // the blob was read: its line names the check's error and the blob
  };
  // "OWN LAYER OF A" has the same 14 characters as the original, so that change shows in the
  // digest but not in the length. The directory case pins only "Error: ", leaving the wording of
  // the read failure open.
  const Case cases[] = {
      {"truncated", true, [](const fs::path& blob) { fs::resize_file(blob, 3); },
       "Error: digest mismatch", true},
      {"changed", false, [](const fs::path& blob) { writeFile(blob, "OWN LAYER OF A"); },
       "Error: digest mismatch", true},
      {"a directory in its place", true,
       [](const fs::path& blob) {
         // The file has to go first, since a directory cannot be created over it.
         fs::remove(blob);
         fs::create_directory(blob);
       },
       "Error: ", true},
      {"missing", false, [](const fs::path& blob) { fs::remove(blob); }, "Error: stat ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cache cache;
    TwoImages images(cache);
    const fs::path blob = cache.BlobFile(c.shared ? images.shared : images.own);
    c.fault(blob);
    std::string log;
    const std::map<std::string, bool> report = cache.Verify(&log);
    // With a shared fault both images fail; with a fault in a's own layer b stays true.
    const std::map<std::string, bool> want = {
        {images.a, false}, {images.b, !c.shared}, {images.signature, true}};
    EXPECT_EQ(report, want);
    // One line is expected even when the shared layer fails two manifests: the fault is reported
    // per blob, not per manifest.
    EXPECT_EQ(count(log, "Error: "), 1u) << log;
    EXPECT_EQ(count(log, c.logged), 1u) << log;
    EXPECT_NE(log.find(blob.string()), std::string::npos) << log;
    EXPECT_EQ(count(log, " for blob " + blob.string()), c.for_blob ? 1u : 0u) << log;
  }
}

TEST(VerifyContainerReposTest, PlatformFilterSkipsOtherBasePaths) {
  Cache cache;
  const std::string layer = cache.Blob("layer");
  // The one blob serves as layer and config of both images, so the results can differ only through
  // the filter.
  const std::string x86 = cache.Manifest(kX86, "img", "1.0.0-1.1", {layer}, layer);
  const std::string arm = cache.Manifest(kArm, "img", "1.0.0-1.1", {layer}, layer);
  struct Case {
    std::string platform;
    std::map<std::string, bool> want;
    std::string skipped;
  };
  // The filter is spelled with hyphens where the directory name has underscores, as in
  // "x86-64-zav-el-8" for "x86_64_zav_el_8". A skipped image is absent from the report rather than
  // false, and an empty filter skips nothing.
  const Case cases[] = {
      {"", {{x86, true}, {arm, true}}, ""},
      {"x86-64-zav-el-8", {{x86, true}}, "skipping docker/v2/" + kArm + " due to platform filter"},
      {"aarch64-zav-el-9", {{arm, true}}, "skipping docker/v2/" + kX86 + " due to platform filter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    std::string log;
    EXPECT_EQ(cache.Verify(&log, c.platform), c.want);
    EXPECT_EQ(count(log, "due to platform filter"), c.skipped.empty() ? 0u : 1u) << log;
    if (!c.skipped.empty()) {
      EXPECT_NE(log.find(c.skipped), std::string::npos) << log;
    }
  }
}

TEST(VerifyContainerReposTest, ManifestThatDoesNotParseFailsTheVerification) {
  Cache cache;
  TwoImages images(cache);
  // The JSON breaks off inside the layer array. Intact images lie beside it, yet the whole call
  // must throw instead of reporting this one manifest as false.
  writeFile(cache.root() / kX86 / "b/manifests/2/3.0.0-1.1", "{\"layers\":[");
  std::string log;
  EXPECT_THROW(cache.Verify(&log), std::exception);
}

}  // namespace
}  // namespace depotsync::mirror
