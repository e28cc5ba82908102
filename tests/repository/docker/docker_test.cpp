/*
 * Follows an image list through DockerMetadata: Parse reads the list, Paths turns it into files to
 * fetch, ParsePrimary reads one fetched manifest and Packages returns the images gained from it.
 * The tests keep to that order and call Paths even where they drop its result, because it also
 * records the listed manifests, which Equal compares. An image package stands for one version tag
 * and holds its configuration and layers as sub-packages.
 */
#include "repository/docker/docker.h"

#include <gtest/gtest.h>

#include <thread>

#include "errors/error.h"

namespace depotsync::repository::docker {
namespace {

// Each is 64 hex digits, so it decodes to 32 equal bytes such as 0xaa, which the tests compare
// with verify::Bytes(32, ...). They must stay above kIndex, which is built from them.
const std::string kAA(64, 'a');
const std::string kBB(64, 'b');
const std::string kCC(64, 'c');
const std::string kDD(64, 'd');

// The body goes inside the array as it is, so it may hold several images separated by commas.
std::string indexWith(const std::string& body) { return R"({"images": [)" + body + "]}"; }

// Three kinds of manifest: one with two version tags and "latest", one with an upper-case
// algorithm and no tags, and one with an algorithm other than sha256 and only a non-version tag.
const std::string kIndex = indexWith(R"({"name": "zav/tools/img", "manifests": [
    {"manifest_id": "sha256:)" + kDD +
                                     R"(", "tags": ["1.2.3-4.5", "latest", "2.0.0-1.0"]},
    {"manifest_id": "SHA256:)" + kAA +
                                     R"(", "tags": []},
    {"manifest_id": "sha512:)" + kBB +
                                     R"(", "tags": ["notes"]}]})");

// The configuration has size 10 and the layers 100, 101 and so on, so a size tells which entry a
// blob came from.
std::string manifestJSON(const std::string& config, const std::vector<std::string>& layers) {
  std::string out = R"({"schemaVersion": 2, "config": {"digest": ")" + config + R"(", "size": 10},
    "layers": [)";
  for (std::size_t i = 0; i < layers.size(); ++i) {
    out += (i ? "," : "") + std::string(R"({"digest": ")") + layers[i] + R"(", "size": )" +
           std::to_string(100 + i) + "}";
  }
  return out + "]}";
}

void parse(DockerMetadata& md, const std::string& text) {
  io::StringReader in(text);
  md.Parse(in);
}

// The path ties the manifest to its image: the same text under "one/..." and "two/..." gives
// packages of different names.
void parsePrimary(DockerMetadata& md, const std::string& path, const std::string& text) {
  io::StringReader in(text);
  File f;
  f.Path = path;
  f.Primary = true;
  md.ParsePrimary(f, in);
}

TEST(DockerMetadata, PathsListIndexFilesWithDigests) {
  DockerMetadata md;
  EXPECT_TRUE(md.Paths().empty());
  EXPECT_EQ(md.MetadataPath(), "image_list.json");
  EXPECT_TRUE(md.ExtraPaths().empty());
  parse(md, kIndex);
  std::vector<File> files = md.Paths();
  struct Want {
    std::string path;
    verify::DigestAlgorithm hash;
    bool primary;
  };
  using A = verify::DigestAlgorithm;
  // Two files per image come first, then each manifest followed by its tags: 2 + (1 + 3) + 1 + (1
  // + 1) = 9 entries. The directory is the last element of "zav/tools/img". "SHA256" is recognised
  // in upper case but keeps its spelling in the path, and only entries named by manifest id are
  // primary.
  const std::vector<Want> want = {
      {"app/img.json", A::kNone, false},
      {"img/tags/list", A::kNone, false},
      {"img/manifests/2/sha256:" + kDD, A::kSHA256, true},
      {"img/manifests/2/1.2.3-4.5", A::kSHA256, false},
      {"img/manifests/2/latest", A::kSHA256, false},
      {"img/manifests/2/2.0.0-1.0", A::kSHA256, false},
      {"img/manifests/2/SHA256:" + kAA, A::kSHA256, true},
      {"img/manifests/2/sha512:" + kBB, A::kNone, true},
      {"img/manifests/2/notes", A::kNone, false},
  };
  // Fatal on a mismatch, since the loop indexes both vectors with the same counter.
  ASSERT_EQ(files.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(files[i].Path, want[i].path) << i;
    EXPECT_EQ(files[i].Hash, want[i].hash) << i;
    EXPECT_EQ(files[i].Primary, want[i].primary) << i;
    // Zero or less means that no size is stated; the image list gives none.
    EXPECT_LE(files[i].Size, 0) << i;
  }
  // Entry 3 is the tag 1.2.3-4.5, which carries the digest of the manifest it points to.
  EXPECT_EQ(files[3].HashValue, verify::Bytes(32, 0xdd));
  // The digest bytes are filled even where the algorithm is unknown.
  EXPECT_EQ(files[7].HashValue, verify::Bytes(32, 0xbb));
  EXPECT_TRUE(files[0].HashValue.empty());
}

// The ids lack, in turn, the colon, the algorithm, the digest and valid hex digits. Parse takes
// them as plain strings; the error comes from Paths, where they are split and decoded.
TEST(DockerMetadata, BadManifestIdsAreRefused) {
  for (const std::string& id : {std::string("sha256") + kAA, std::string(":") + kAA,
                                std::string("sha256:"), std::string("sha256:xyz")}) {
    DockerMetadata md;
    parse(md, indexWith(R"({"name": "img", "manifests": [{"manifest_id": ")" + id + R"("}]})"));
    EXPECT_THROW(md.Paths(), Error) << id;
  }
}

TEST(DockerMetadata, VersionTaggedManifestBecomesImagePackages) {
  DockerMetadata md;
  EXPECT_TRUE(md.Packages().empty());
  parse(md, kIndex);
  md.Paths();
  std::string manifest = manifestJSON("sha256:" + kAA, {"sha256:" + kBB, "sha256:" + kCC});
  parsePrimary(md, "img/manifests/2/sha256:" + kDD, manifest);
  PackageList pkgs = md.Packages();
  ASSERT_EQ(pkgs.size(), 2u);  // 1.2.3-4.5 and 2.0.0-1.0; "latest" is skipped
  // The image itself has no path, size or digest, because what gets fetched are its blobs. Its
  // HashKey joins the hex digests of configuration and layers in order, without the algorithm
  // prefix.
  const auto& image = dynamic_cast<const DockerPackage&>(*pkgs[0]);
  EXPECT_EQ(image.Name(), "img");
  EXPECT_EQ(image.nevra(), (rpmver::NEVRA{"img", "", "1.2.3", "4.5", ""}));
  EXPECT_EQ(image.Path(), "");
  EXPECT_EQ(image.PackageSize(), 0);
  EXPECT_EQ(image.Hash().first, verify::DigestAlgorithm::kNone);
  EXPECT_EQ(image.HashKey(), kAA + kBB + kCC);
  ASSERT_TRUE(image.HasSubPackages());
  PackageList blobs = image.SubPackages();
  ASSERT_EQ(blobs.size(), 3u);
  EXPECT_EQ(blobs[0]->Path(), "img/blobs/sha256:" + kAA);  // configuration first
  EXPECT_EQ(blobs[0]->PackageSize(), 10);
  EXPECT_EQ(blobs[1]->Path(), "img/blobs/sha256:" + kBB);
  EXPECT_EQ(blobs[1]->PackageSize(), 100);
  EXPECT_EQ(blobs[2]->Path(), "img/blobs/sha256:" + kCC);
  EXPECT_EQ(blobs[2]->HashKey(), kCC);
  EXPECT_EQ(blobs[2]->Hash(),
            std::make_pair(verify::DigestAlgorithm::kSHA256, verify::Bytes(32, 0xcc)));
  EXPECT_EQ(blobs[2]->InstalledSize(), 0);
  EXPECT_FALSE(blobs[2]->HasSubPackages());
  EXPECT_EQ(blobs[2]->Name(), "img");
  // The order follows the version, 1.2.3 before 2.0.0, and a package is not less than itself.
  EXPECT_TRUE(pkgs[0]->Less(*pkgs[1]));
  EXPECT_FALSE(pkgs[1]->Less(*pkgs[0]));
  EXPECT_FALSE(pkgs[0]->Less(*pkgs[0]));
}

TEST(DockerMetadata, ManifestsWithoutVersionTagsOrBadLayersAddNothing) {
  DockerMetadata md;
  parse(md, kIndex);
  md.Paths();
  // Only the non-version tag "notes" points here.
  parsePrimary(md, "img/manifests/2/sha512:" + kBB, manifestJSON("sha256:" + kAA, {}));
  EXPECT_TRUE(md.Packages().empty());
  // This manifest has two version tags, so a readable text would add two packages. The layer
  // digest without a colon and the truncated JSON must both throw before anything is added.
  EXPECT_THROW(parsePrimary(md, "img/manifests/2/sha256:" + kDD,
                            manifestJSON("sha256:" + kAA, {"sha256" + kBB})),
               Error);
  EXPECT_THROW(parsePrimary(md, "img/manifests/2/sha256:" + kDD, R"({"config": {"digest")"), Error);
  EXPECT_TRUE(md.Packages().empty());
}

TEST(DockerMetadata, ManifestSharedByTwoImagesGivesEachImageOnce) {
  DockerMetadata md;
  parse(md, indexWith(R"({"name": "one", "manifests": [{"manifest_id": "sha256:)" + kDD +
                      R"(", "tags": ["1.0.0-1.0"]}]},
                      {"name": "two", "manifests": [{"manifest_id": "sha256:)" +
                      kDD + R"(", "tags": ["2.0.0-1.0"]}]})"));
  md.Paths();
  std::string manifest = manifestJSON("sha256:" + kAA, {"sha256:" + kBB});
  parsePrimary(md, "one/manifests/2/sha256:" + kDD, manifest);
  parsePrimary(md, "two/manifests/2/sha256:" + kDD, manifest);
  // Parsing the same path again must not add a second package for "one".
  parsePrimary(md, "one/manifests/2/sha256:" + kDD, manifest);
  PackageList pkgs = md.Packages();
  ASSERT_EQ(pkgs.size(), 2u);
  EXPECT_EQ(pkgs[0]->Name(), "one");
  // Index 1 is the first layer, as the configuration takes index 0. The blob path starts with the
  // name of the image that owns it, although both share the digest.
  EXPECT_EQ(pkgs[0]->SubPackages()[1]->Path(), "one/blobs/sha256:" + kBB);
  EXPECT_EQ(pkgs[1]->Name(), "two");
  EXPECT_EQ(pkgs[1]->SubPackages()[1]->Path(), "two/blobs/sha256:" + kBB);
}

// Blob only insists on the colon; an unknown algorithm or bad hex shows later, when Hash returns
// kNone with no bytes. Paths differs here: it fills the bytes for a sha512 id as well.
TEST(DockerPackage, HashOfUnknownAlgorithmOrBadHexIsNone) {
  rpmver::NEVRA n{"img", "", "1.0.0", "1.0", ""};
  for (const std::string& digest : {"sha512:" + kAA, std::string("sha256:zz")}) {
    auto blob = DockerPackage::Blob(n, oci::Layer{digest, "", 1});
    EXPECT_EQ(blob->Hash(), std::make_pair(verify::DigestAlgorithm::kNone, verify::Bytes{}));
  }
  EXPECT_THROW(DockerPackage::Blob(n, oci::Layer{"nocolon", "", 1}), Error);
}

TEST(DockerMetadata, EqualComparesListedManifests) {
  // Calls Paths as well as Parse, because Equal works on the manifests that Paths recorded.
  auto listed = [](const std::string& index) {
    auto md = std::make_unique<DockerMetadata>();
    parse(*md, index);
    md->Paths();
    return md;
  };
  // The same three ids with other or no tags: tags play no part in the comparison.
  std::string same_ids_other_tags = indexWith(R"({"name": "zav/tools/img", "manifests": [
    {"manifest_id": "sha256:)" + kDD + R"(", "tags": ["9.9.9-9.9"]},
    {"manifest_id": "SHA256:)" + kAA + R"("},
    {"manifest_id": "sha512:)" + kBB + R"("}]})");
  auto a = listed(kIndex);
  auto b = listed(same_ids_other_tags);
  auto c = listed(
      indexWith(R"({"name": "img", "manifests": [{"manifest_id": "sha256:)" + kDD + R"("}]})"));
  // Parsed from the same text as a, but Paths was not called, so it equals a in neither direction.
  DockerMetadata unlisted;
  parse(unlisted, kIndex);
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_TRUE(b->Equal(*a));
  EXPECT_FALSE(a->Equal(*c));
  EXPECT_FALSE(a->Equal(unlisted));
  EXPECT_FALSE(unlisted.Equal(*a));
}

TEST(DockerVersionTag, Matches) {
  // The whole tag must be three numbers, a dash and two numbers; a leading "v", a further number
  // or a trailing newline rules it out.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1.2.3-4.5", true},    {"10.20.30-40.50", true}, {"1.2.3-4", false},
      {"1.2-4.5", false},     {"v1.2.3-4.5", false},    {"1.2.3-4.5\n", false},
      {"1.2.3-4.5.6", false}, {"latest", false},        {"", false}};
  for (const auto& [tag, ok] : cases) EXPECT_EQ(VersionTag(tag).has_value(), ok) << tag;
  EXPECT_EQ(VersionTag("1.2.3-4.5"), std::make_pair(std::string("1.2.3"), std::string("4.5")));
}

TEST(DockerMetadata, ConcurrentPrimaryParsing) {
  std::string index = indexWith(R"({"name": "img", "manifests": [)");
  // Takes off the closing "]}" that indexWith added, so that manifests can be appended; it is put
  // back after the loop along with the end of the image.
  index.pop_back();
  index.pop_back();
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    // 63 letters and one digit make a full 64-digit id. The count must stay at ten or below, since
    // '0' + i has to remain a decimal digit.
    std::string id = "sha256:" + std::string(63, 'a') + static_cast<char>('0' + i);
    ids.push_back(id);
    index += (i ? "," : "") + std::string(R"({"manifest_id": ")") + id + R"(", "tags": ["1.0.)" +
             std::to_string(i) + R"(-1.0"]})";
  }
  index += "]}]}";
  DockerMetadata md;
  parse(md, index);
  md.Paths();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while threads run; md is shared on
    // purpose, and ids is only read.
    threads.emplace_back([&, i] {
      parsePrimary(md, "img/manifests/2/" + ids[i], manifestJSON("sha256:" + kAA, {}));
    });
  }
  // All threads must be done before Packages is read. Each manifest has one version tag, so a lost
  // update would show as fewer than 8 packages.
  for (auto& t : threads) t.join();
  EXPECT_EQ(md.Packages().size(), 8u);
}

}  // namespace
}  // namespace depotsync::repository::docker
