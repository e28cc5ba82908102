/*
 * Checks how image location texts are split into host, namespace, name and tag, how a location
 * becomes registry URLs and cache paths, and how digests and index files are read. Most tests walk
 * a table of inputs and compare exact results or error types. Locations normally come from
 * ParseLocation, but some are filled field by field to reach the URL and path methods with values
 * the parser did not produce. The index tests write JSON into a temporary directory and read it
 * back through the file parser.
 */
#include "registry/location/location.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "bounds/bounds.h"
#include "errors/error.h"
#include "repository/safe_path.h"
#include "support/cert_texts.h"
#include "support/temp_dir.h"

namespace depotsync::registry::location {
namespace {

using testsupport::ErrorOf;

// The printed text can differ from the input, because parsing drops empty parts: "reg/a//b/img:t"
// prints with a single slash, and "reg/img:" prints without its colon.
struct ParseCase {
  std::string text;
  std::string host, ns, name, tag;
  std::string printed;  // String() of the parsed location
};

TEST(ParseLocation, SplitsHostNamespaceNameAndTag) {
  // The host ends at the first slash, so a port colon is not taken for a tag: "reg:5000/img" has
  // host "reg:5000" and an empty tag. A missing tag stays empty here; "latest" appears only in
  // URLs.
  const ParseCase cases[] = {
      {"reg/img", "reg", "", "img", "", "reg/img"},
      {"reg:5000/img", "reg:5000", "", "img", "", "reg:5000/img"},
      {"reg/ns/img:1.0.0-1.2", "reg", "ns", "img", "1.0.0-1.2", "reg/ns/img:1.0.0-1.2"},
      {"reg/a//b/img:t", "reg", "a/b", "img", "t", "reg/a/b/img:t"},
      {"reg:5000/a/b/c/img:latest", "reg:5000", "a/b/c", "img", "latest",
       "reg:5000/a/b/c/img:latest"},
      // An at sign is no digest reference: the text splits at the colon like a tag.
      {"reg/img@sha256:ab", "reg", "", "img@sha256", "ab", "reg/img@sha256:ab"},
      {"reg/img:", "reg", "", "img", "", "reg/img"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    Location loc = ParseLocation(c.text);
    EXPECT_EQ(loc.Host, c.host);
    EXPECT_EQ(loc.Namespace, c.ns);
    EXPECT_EQ(loc.Name, c.name);
    EXPECT_EQ(loc.Tag, c.tag);
    EXPECT_EQ(loc.String(), c.printed);
  }
}

TEST(ParseLocation, RefusesMalformedAndUnsafeTexts) {
  // The first three have no slash and so no host; the last has two colons after the host, which
  // leaves no single split between name and tag.
  const std::string malformed[] = {"img:t", "img", "", "reg/a/img:x:y"};
  for (const std::string& text : malformed) {
    EXPECT_EQ(ErrorOf([&] { ParseLocation(text); }), "failed to parse location") << text;
  }
  // Dot segments are refused in namespace, name and tag, not resolved: "reg/a/b/../img" would stay
  // inside the repository as a/img, yet it throws. In "reg/..:x" the name itself is the dot
  // segment.
  const std::string unsafe[] = {"reg/../img:t", "reg/a/../../img", "reg/./img",
                                "reg/ns/..:t",  "reg/ns/.",        "reg/ns/img:..",
                                "reg/ns/img:.", "reg/a/b/../img",  "reg/..:x"};
  for (const std::string& text : unsafe) {
    EXPECT_THROW(ParseLocation(text), repository::UnsafePathError) << text;
  }
}

TEST(Location, URLsOfTheDistributionAPI) {
  Location plain = ParseLocation("reg:5000/img");
  Location deep = ParseLocation("reg/a/b/img:1.0");
  // An empty tag is filled in as "latest". The colon of a digest stays as it is in a path but
  // becomes %3A in a query. An upload URL with neither id nor digest ends in a slash, while one
  // with only a digest has no slash before the question mark.
  const std::pair<std::string, std::string> cases[] = {
      {plain.manifestURL(), "https://reg:5000/v2/img/manifests/latest"},
      {deep.manifestURL(), "https://reg/v2/a/b/img/manifests/1.0"},
      {deep.blobURL("sha256:ab"), "https://reg/v2/a/b/img/blobs/sha256:ab"},
      {deep.uploadURL("", ""), "https://reg/v2/a/b/img/blobs/uploads/"},
      {deep.uploadURL("u1", "sha256:ab"),
       "https://reg/v2/a/b/img/blobs/uploads/u1?digest=sha256%3Aab"},
      {deep.uploadURL("", "sha256:ab"), "https://reg/v2/a/b/img/blobs/uploads?digest=sha256%3Aab"},
      {deep.referrersURL("sha256:ab"), "https://reg/v2/a/b/img/referrers/sha256:ab"},
      // Characters that would end or change the path are escaped.
      {Location{"reg", "", "i?m g#", "t%"}.manifestURL(),
       "https://reg/v2/i%3Fm%20g%23/manifests/t%25"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Location, CachePathsAndKey) {
  // Neither host nor tag appears in the cache paths; the host is found only in the cache key. An
  // empty namespace vanishes from a path but keeps its separator in the key, hence "reg::img"
  // below.
  Location deep = ParseLocation("reg:5000/a/b/img:t");
  EXPECT_EQ(deep.manifestPath(), "a/b/img/manifests/2");
  EXPECT_EQ(deep.oldBlobPath(), "a/b/img/blobs");
  EXPECT_EQ(deep.referrerPath(), "a/b/img/referrers");
  EXPECT_EQ(Location::blobPath(), "blobs");
  EXPECT_EQ(deep.cacheKey(), "reg:5000:a/b:img");
  Location flat = ParseLocation("reg/img:t");
  EXPECT_EQ(flat.manifestPath(), "img/manifests/2");
  EXPECT_EQ(flat.cacheKey(), "reg::img");
}

TEST(Location, CachePathsRefuseDirectlyFilledEscapes) {
  // The fields are host, namespace, name and tag, set without ParseLocation, so the path methods
  // have to do their own checking. An empty namespace is valid, but an empty name or a name with a
  // slash is not.
  const Location hostile[] = {
      {"reg", "/etc", "img", "t"},  {"reg", "a/../..", "img", "t"}, {"reg", "..", "img", "t"},
      {"reg", "a/./b", "img", "t"}, {"reg", "", "..", "t"},         {"reg", "", "a/b", "t"},
      {"reg", "", "", "t"},         {"reg", "ns", ".", "t"},
  };
  for (const Location& loc : hostile) {
    SCOPED_TRACE(loc.Namespace + " | " + loc.Name);
    EXPECT_THROW(loc.manifestPath(), repository::UnsafePathError);
    EXPECT_THROW(loc.oldBlobPath(), repository::UnsafePathError);
    EXPECT_THROW(loc.referrerPath(), repository::UnsafePathError);
  }
}

TEST(FileName, ReplacesOnlyTheFirstColon) {
  // FileName only rewrites and does not validate: it accepts "sha256:ab:cd", which CheckDigest
  // refuses below.
  EXPECT_EQ(FileName("sha256:ab12"), "sha256_ab12");
  EXPECT_EQ(FileName("sha256:ab:cd"), "sha256_ab:cd");
  EXPECT_EQ(FileName("1.0"), "1.0");
}

TEST(ParseDigest, KindBytesAndErrorsInOrder) {
  ParsedDigest d = parseDigest("sha256:00ff");
  EXPECT_EQ(d.kind, verify::DigestAlgorithm::kSHA256);
  // Each pair of hexadecimal digits gives one byte, so "00ff" becomes two bytes and the leading
  // zero byte is kept.
  EXPECT_EQ(d.bytes, (verify::Bytes{0x00, 0xff}));

  // The full messages are compared, so a change of wording fails here. "SHA256:ab" passes the
  // hexadecimal check and fails on the algorithm, whose name is case-sensitive.
  const std::pair<std::string, std::string> errors[] = {
      {"nocolon", "failed to parse digest: nocolon"},
      {"sha256:ab:cd", "failed to parse digest: sha256:ab:cd"},
      // The hexadecimal check comes before the algorithm check.
      {"sha512:zz", "failed to load digest: invalid hexadecimal value \"zz\""},
      {"SHA256:ab", "unsupported hash type SHA256"},
      {"md5:ab", "unsupported hash type md5"},
  };
  for (const auto& e : errors) {
    EXPECT_EQ(ErrorOf([&] { parseDigest(e.first); }), e.second);
  }
}

TEST(CheckDigest, OnlyLowerCaseHexNamesAFile) {
  const std::string root = "/out";
  EXPECT_EQ(BlobFile(root, "sha256:ab12"), "/out/docker/v2/blobs/sha256_ab12");
  // The digest length is not checked, since four digits pass above; the refusals come from upper
  // case, no digits, foreign characters, another algorithm or a missing prefix. BlobFile must
  // refuse the same texts, so that none of them becomes a path.
  const std::string refused[] = {"sha256:AB12",  "sha256:", "sha256:ab/cd", "sha256:../ab",
                                 "sha256:ab:cd", "sha1:ab", "ab12"};
  for (const std::string& digest : refused) {
    EXPECT_THROW(CheckDigest(digest), Error) << digest;
    EXPECT_THROW(BlobFile(root, digest), Error) << digest;
  }
  EXPECT_EQ(CachePath(root, "a/img/manifests/2"), "/out/docker/v2/a/img/manifests/2");
  EXPECT_THROW(CachePath(root, "../x"), repository::UnsafePathError);
}

class IndexFile : public ::testing::Test {
 protected:
  // The stream is a temporary, closed at the end of its statement, so the text is on disk before
  // the path is returned. A second call in the same test replaces the file.
  std::string Write(const std::string& text) {
    std::string path = dir_.Path("index.json");
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  testsupport::TempDir dir_{"location_test"};
};

TEST_F(IndexFile, DecodesTheListedDescriptors) {
  // The second entry spells its key "Digest" and leaves out the other fields; it must still
  // decode, so key case does not matter and a descriptor may be partial.
  IndexManifest index = ParseIndexManifestFile(Write(R"({"schemaVersion":2,
    "mediaType":"application/vnd.oci.image.index.v1+json",
    "manifests":[{"mediaType":"m","digest":"sha256:aa","size":12,
                  "artifactType":"application/vnd.dev.cosign.artifact.sig.v1+json"},
                 {"Digest":"sha256:bb"}]})"));
  EXPECT_EQ(index.SchemaVersion, 2);
  ASSERT_EQ(index.Manifests.size(), 2u);
  EXPECT_EQ(index.Manifests[0].Digest, "sha256:aa");
  EXPECT_EQ(index.Manifests[0].Size, 12);
  EXPECT_EQ(index.Manifests[0].ArtifactType, "application/vnd.dev.cosign.artifact.sig.v1+json");
  EXPECT_EQ(index.Manifests[1].Digest, "sha256:bb");
}

TEST_F(IndexFile, OpenDecodeAndBoundErrorsPassUp) {
  // A plain try block is used because the caught error is examined further: a missing file has to
  // be recognisable through NotExist.
  try {
    ParseIndexManifestFile(dir_.Path("missing.json"));
    FAIL() << "no error";
  } catch (const PathError& e) {
    EXPECT_TRUE(e.NotExist());
  }
  EXPECT_THROW(ParseIndexManifestFile(Write(R"({"manifests": 3})")), Error);
  EXPECT_THROW(ParseIndexManifestFile(Write(R"({"manifests": [)")), Error);
  // The loop leaves a trailing comma, so a last "{}" closes the list as valid JSON with 110001
  // entries. The refusal then comes from the bound and not from a syntax error.
  std::string many = R"({"manifests":[)";
  for (int i = 0; i < 110000; ++i) many += "{},";
  many += "{}]}";
  EXPECT_THROW(ParseIndexManifestFile(Write(many)), bounds::LimitError);
}

}  // namespace
}  // namespace depotsync::registry::location
