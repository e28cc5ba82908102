// The children of an image index as a mirroring run counts them: the images of
// a platform subset with their attestations, nested indexes followed whole
// down to a fixed depth, sizes and blobs summed over the children.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "errors/error.h"
#include "oci/index.h"
#include "registry/image.h"

namespace depotsync::registry {
namespace {

using oci::Descriptor;
using oci::Manifest;

Manifest image(const std::string& config, std::int64_t size, std::vector<std::string> layers) {
  Manifest m;
  m.SchemaVersion = 2;
  m.MediaType = oci::kOCIManifestType;
  m.Config = {config, "c", size};
  for (std::string& l : layers) m.Layers.push_back({std::move(l), "l", 100});
  return m;
}

Descriptor entry(const std::string& digest, const std::string& arch = "",
                 const std::string& attests = "") {
  Descriptor d;
  d.Digest = digest;
  if (!arch.empty()) {
    d.HasPlatform = true;
    d.platform = {"linux", arch, ""};
  }
  if (!attests.empty()) {
    d.HasPlatform = true;
    d.platform = {"unknown", "unknown", ""};
    d.Annotations = {{oci::kReferenceTypeAnnotation, oci::kAttestationManifest},
                     {oci::kReferenceDigestAnnotation, attests}};
  }
  return d;
}

Manifest index(std::vector<Descriptor> entries) {
  Manifest m;
  m.SchemaVersion = 2;
  m.MediaType = oci::kOCIIndexType;
  m.Manifests = std::move(entries);
  return m;
}

struct Registry {
  std::map<std::string, Manifest> docs;
  std::vector<std::string> asked;
  ManifestSource source() {
    return [this](const location::Location& loc) {
      asked.push_back(loc.Tag);
      return docs.at(loc.Tag);
    };
  }
};

const location::Location kLoc{"reg", "ns", "img", "1.0"};

TEST(ImageChildren, SubsetSizesAndBlobsFollowTheChildrenMirrored) {
  Registry reg;
  reg.docs = {{"sha256:amd", image("sha256:c1", 10, {"sha256:base", "sha256:own1"})},
              {"sha256:arm", image("sha256:c2", 20, {"sha256:base", "sha256:own2"})},
              {"sha256:att", image("sha256:c3", 1, {"sha256:spdx"})}};
  const Manifest top = index({entry("sha256:amd", "amd64"), entry("sha256:arm", "arm64"),
                              entry("sha256:att", "", "sha256:amd")});
  struct Case {
    std::vector<std::string> platforms;
    std::vector<std::string> asked;
    std::int64_t size;
    std::vector<std::string> blobs;
  } cases[] = {
      {{},
       {"sha256:amd", "sha256:arm", "sha256:att"},
       210 + 220 + 101,
       {"sha256:base", "sha256:own1", "sha256:c1", "sha256:own2", "sha256:c2", "sha256:spdx",
        "sha256:c3"}},
      {{"linux/amd64"},
       {"sha256:amd", "sha256:att"},
       210 + 101,
       {"sha256:base", "sha256:own1", "sha256:c1", "sha256:spdx", "sha256:c3"}},
      {{"linux/arm64"}, {"sha256:arm"}, 220, {"sha256:base", "sha256:own2", "sha256:c2"}},
  };
  for (const Case& c : cases) {
    reg.asked.clear();
    std::vector<oci::Platform> platforms;
    for (const std::string& p : c.platforms) platforms.push_back(oci::ParsePlatform(p));
    Image img;
    img.Manifest = top;
    img.Children = ChildImages(kLoc, top, platforms, reg.source());
    EXPECT_EQ(reg.asked, c.asked);
    EXPECT_EQ(img.Size(), c.size);
    // The base layer both platforms share holds one count.
    EXPECT_EQ(img.Blobs(), c.blobs);
  }
}

TEST(ImageChildren, NestedIndexesGoWholeToAFixedDepth) {
  Registry reg;
  reg.docs = {
      {"sha256:amd", image("sha256:c1", 10, {"sha256:l1"})},
      {"sha256:arm", image("sha256:c2", 20, {"sha256:l2"})},
      {"sha256:inner", index({entry("sha256:amd", "amd64"), entry("sha256:arm", "arm64")})}};
  const Manifest top = index({entry("sha256:inner")});
  // The subset applies to the tag's own index; the inner one is mirrored whole.
  EXPECT_EQ(ChildImages(kLoc, top, {oci::ParsePlatform("linux/amd64")}, reg.source()).size(), 2U);

  // An index that lists itself would lead the count in circles.
  reg.docs["sha256:loop"] = index({entry("sha256:loop")});
  EXPECT_THROW(ChildImages(kLoc, index({entry("sha256:loop")}), {}, reg.source()), Error);
  // An image is no index: nothing to follow.
  EXPECT_TRUE(ChildImages(kLoc, reg.docs["sha256:amd"], {}, reg.source()).empty());
}

}  // namespace
}  // namespace depotsync::registry
