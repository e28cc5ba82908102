/*
 * Checks that an image index is decoded, told apart from a single manifest, compared, filtered by
 * platform and written out again with fewer entries. Text goes through Parse into a Manifest whose
 * children are descriptors. SelectChildren picks among those by platform, while KeepOnly takes
 * digests and works on the JSON text itself. Several tests share one constant document and refer
 * to its entries by position and digest, so adding, moving or removing an entry there changes the
 * expected results in them.
 */
#include "oci/index.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "errors/error.h"
#include "jsoncodec/jsoncodec.h"

namespace depotsync::oci {
namespace {

// What BuildKit pushes for two platforms: two images, each with its
// attestation manifest (platform unknown/unknown, annotated), and an arm
// image of another variant.
const char kIndex[] = R"({
  "schemaVersion": 2,
  "mediaType": "application/vnd.oci.image.index.v1+json",
  "manifests": [
    {"mediaType": "application/vnd.oci.image.manifest.v1+json", "digest": "sha256:a1", "size": 10,
     "platform": {"architecture": "amd64", "os": "linux"}},
    {"mediaType": "application/vnd.oci.image.manifest.v1+json", "digest": "sha256:b2", "size": 11,
     "platform": {"architecture": "arm64", "os": "linux", "variant": "v8"}},
    {"mediaType": "application/vnd.oci.image.manifest.v1+json", "digest": "sha256:c3", "size": 12,
     "platform": {"architecture": "arm", "os": "linux", "variant": "v7"}},
    {"mediaType": "application/vnd.oci.image.manifest.v1+json", "digest": "sha256:d4", "size": 13,
     "platform": {"architecture": "unknown", "os": "unknown"},
     "annotations": {"vnd.docker.reference.digest": "sha256:a1",
                     "vnd.docker.reference.type": "attestation-manifest"}},
    {"mediaType": "application/vnd.oci.image.manifest.v1+json", "digest": "sha256:e5", "size": 14,
     "platform": {"architecture": "unknown", "os": "unknown"},
     "annotations": {"vnd.docker.reference.digest": "sha256:b2",
                     "vnd.docker.reference.type": "attestation-manifest"}}
  ],
  "annotations": {"org.opencontainers.image.created": "2026-01-01T00:00:00Z"}
})";

// Get() throws when the text did not decode, so a bad document ends the test here instead of
// handing on a half-filled Manifest.
Manifest parseText(std::string_view text) {
  io::StringReader in(text);
  return Parse(in).Get();
}

// Keeps the order of the list, so comparing the result checks the order of the entries as well as
// which ones are there.
std::vector<std::string> digests(const std::vector<Descriptor>& list) {
  std::vector<std::string> out;
  for (const Descriptor& d : list) out.push_back(d.Digest);
  return out;
}

TEST(ImageIndex, DecodesEntriesWithPlatformAndAnnotations) {
  const Manifest m = parseText(kIndex);
  EXPECT_TRUE(m.IsIndex());
  ASSERT_EQ(m.Manifests.size(), 5U);
  EXPECT_EQ(m.Manifests[1].platform.Variant, "v8");
  EXPECT_EQ(m.Manifests[1].Size, 11);
  EXPECT_TRUE(m.Manifests[1].HasPlatform);
  // Entry 3 carries the attestation annotations and entry 0 has none, which gives one positive and
  // one negative case.
  EXPECT_TRUE(IsAttestation(m.Manifests[3]));
  EXPECT_FALSE(IsAttestation(m.Manifests[0]));
  // An index names no blob of its own: its children do.
  EXPECT_TRUE(m.Blobs().empty());
  EXPECT_EQ(m.DocumentMediaType(), kOCIIndexType);
}

// With no top-level mediaType the shape of the document decides: a "manifests" list makes it an
// OCI index, a "config" an OCI manifest. The first case shows that an index with an empty list of
// children is still an index.
TEST(ImageIndex, KindOfDocument) {
  struct Case {
    const char* doc;
    bool index;
    const char* media;
  } cases[] = {
      {R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.list.v2+json","manifests":[]})",
       true, kDockerListType},
      {R"({"schemaVersion":2,"manifests":[{"digest":"sha256:a1"}]})", true, kOCIIndexType},
      {R"({"schemaVersion":2,"config":{"digest":"sha256:c"},"layers":[]})", false,
       kOCIManifestType},
      {R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json","config":{"digest":"sha256:c"}})",
       false, kDockerManifestType},
  };
  for (const Case& c : cases) {
    const Manifest m = parseText(c.doc);
    EXPECT_EQ(m.IsIndex(), c.index) << c.doc;
    EXPECT_EQ(m.DocumentMediaType(), c.media) << c.doc;
  }
}

TEST(ImageIndex, TwoIndexesAreEqualOnlyWithTheSameChildren) {
  Manifest a = parseText(kIndex);
  Manifest b = a;
  // The digests are made to differ because two manifests with the same digest are equal whatever
  // they contain. Only then does the list of children decide the result.
  b.Digest = "sha256:other";
  EXPECT_TRUE(a.Equal(b));  // same children, in order
  b.Manifests.pop_back();
  EXPECT_FALSE(a.Equal(b));  // one child less
  b = a;
  // The copy above brought back the digest of a, so it has to be replaced again before the order
  // of the children can matter.
  b.Digest = "sha256:other";
  std::swap(b.Manifests[0], b.Manifests[1]);
  EXPECT_FALSE(a.Equal(b));
}

// An attestation is kept when the image named in its vnd.docker.reference.digest annotation is
// kept. For linux/arm64 the image b2 matches, and e5 comes along because it refers to b2. The arm
// image c3 has no attestation, so it adds just itself. An empty list of wanted platforms means no
// filter, whereas a platform that matches nothing gives an empty result.
TEST(ImageIndex, PlatformSubsetKeepsItsAttestations) {
  const Manifest m = parseText(kIndex);
  struct Case {
    std::vector<std::string> wanted;
    std::vector<std::string> kept;
  } cases[] = {
      {{}, {"sha256:a1", "sha256:b2", "sha256:c3", "sha256:d4", "sha256:e5"}},
      {{"linux/amd64"}, {"sha256:a1", "sha256:d4"}},
      {{"linux/arm64"}, {"sha256:b2", "sha256:e5"}},  // any variant
      {{"linux/arm64/v8", "linux/arm/v7"}, {"sha256:b2", "sha256:c3", "sha256:e5"}},
      {{"linux/arm/v6"}, {}},
      {{"windows/amd64"}, {}},
      {{"unknown/unknown"}, {}},  // attestations follow their images only
  };
  for (const Case& c : cases) {
    std::vector<Platform> wanted;
    for (const std::string& w : c.wanted) wanted.push_back(ParsePlatform(w));
    EXPECT_EQ(digests(SelectChildren(m, wanted)), c.kept) << ::testing::PrintToString(c.wanted);
  }
}

// A filter can't rule out an entry that doesn't say what it is for, so n1 stays although amd64 is
// asked for. The s390x entry does name a platform, a different one, and is dropped.
TEST(ImageIndex, EntriesWithoutPlatformAreKept) {
  const Manifest m = parseText(
      R"({"schemaVersion":2,"manifests":[{"digest":"sha256:n1"},
          {"digest":"sha256:x","platform":{"os":"linux","architecture":"s390x"}}]})");
  EXPECT_EQ(digests(SelectChildren(m, {ParsePlatform("linux/amd64")})),
            std::vector<std::string>{"sha256:n1"});
}

TEST(ImageIndex, ParsePlatform) {
  const Platform p = ParsePlatform("linux/arm/v7");
  EXPECT_EQ(p.OS, "linux");
  EXPECT_EQ(p.Architecture, "arm");
  EXPECT_EQ(p.Variant, "v7");
  EXPECT_EQ(PlatformText(p), "linux/arm/v7");
  EXPECT_EQ(PlatformText(ParsePlatform("linux/amd64")), "linux/amd64");
  // Two or three parts are accepted and none of them may be empty. The list covers too few parts,
  // an empty part at the start, middle or end, and one part too many.
  for (const char* bad : {"", "linux", "linux/", "/amd64", "linux//v7", "a/b/c/d"}) {
    EXPECT_THROW(ParsePlatform(bad), Error) << bad;
  }
}

TEST(ImageIndex, KeepOnlyListsTheKeptEntriesAndKeepsTheRest) {
  const std::string out = KeepOnly(kIndex, {"sha256:a1", "sha256:d4"});
  const Manifest m = parseText(out);
  EXPECT_EQ(digests(m.Manifests), (std::vector<std::string>{"sha256:a1", "sha256:d4"}));
  EXPECT_EQ(m.MediaType, kOCIIndexType);
  EXPECT_EQ(m.SchemaVersion, 2);
  // The output is read a second time as plain JSON to see that the annotations of the index and of
  // its entries came through the rewrite.
  const jsoncodec::OrderedJson doc = jsoncodec::ParseWhole(out);
  EXPECT_EQ(doc["annotations"]["org.opencontainers.image.created"], "2026-01-01T00:00:00Z");
  // The attestation d4 was the fourth entry of the input and is the second one here, since b2 and
  // c3 were removed before it.
  EXPECT_EQ(doc["manifests"][1]["annotations"]["vnd.docker.reference.type"],
            "attestation-manifest");
  // The same selection gives the same bytes, so one digest run after run.
  EXPECT_EQ(KeepOnly(kIndex, {"sha256:a1", "sha256:d4"}), out);
  // A document without a "manifests" list is refused even when nothing is asked to be kept; it
  // isn't treated as an empty index.
  EXPECT_THROW(KeepOnly(R"({"schemaVersion":2})", {}), Error);
}

}  // namespace
}  // namespace depotsync::oci
