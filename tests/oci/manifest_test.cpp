/*
 * Checks how a single image manifest is decoded, how its digest comes from the raw bytes, and how
 * manifests are compared and typed. Parse doesn't throw on a bad document: it returns a
 * ParseResult with an error and a manifest that still has its digest, and Get() turns that error
 * into an exception. ParseFile does the same for a file, but throws at once if the file can't be
 * opened. Tests of decoding start from JSON text, while those of Blobs and Equal build their
 * manifests by hand.
 */
#include "oci/manifest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "errors/error.h"
#include "verify/digest.h"

namespace depotsync::oci {
namespace {

const char kManifest[] = R"({
  "schemaVersion": 2,
  "mediaType": "application/vnd.oci.image.manifest.v1+json",
  "artifactType": "application/vnd.dev.cosign.artifact.sig.v1+json",
  "config": {"mediaType": "application/vnd.oci.image.config.v1+json", "size": 7023,
             "digest": "sha256:c0ffee"},
  "layers": [
    {"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip", "size": 32654, "digest": "sha256:aa"},
    {"MEDIATYPE": "x", "Size": 16724, "Digest": "sha256:bb"}
  ],
  "annotations": {"ignored": "yes"}
})";

// Works out the expected digest from the text directly, without going through Parse, so the tests
// have something independent to compare with.
std::string sha256Hex(std::string_view text) {
  verify::Hasher h(verify::DigestAlgorithm::kSHA256);
  h.Update(text.data(), text.size());
  return verify::HexEncode(h.Final());
}

// Returns the whole result instead of calling Get(), because some tests need the error and the
// manifest side by side.
ParseResult parseText(std::string_view text) {
  io::StringReader in(text);
  return Parse(in);
}

// The layers all get the same type and size, so two manifests built here differ only in what the
// caller passes. The digest is empty by default, which leaves a comparison to the content.
Manifest manifestOf(std::string config, const std::vector<std::string>& layers,
                    std::string digest = "", std::string media = "m", std::int64_t schema = 2) {
  Manifest m;
  m.Config.Digest = std::move(config);
  for (const auto& d : layers) m.Layers.push_back(Layer{d, "t", 1});
  m.Digest = std::move(digest);
  m.MediaType = std::move(media);
  m.SchemaVersion = schema;
  return m;
}

TEST(ManifestParse, DecodesFieldsAndDigestOfRawBytes) {
  ParseResult r = parseText(kManifest);
  ASSERT_FALSE(r.error);
  const Manifest& m = r.manifest;
  EXPECT_EQ(m.SchemaVersion, 2);
  EXPECT_EQ(m.MediaType, "application/vnd.oci.image.manifest.v1+json");
  EXPECT_EQ(m.ArtifactType, "application/vnd.dev.cosign.artifact.sig.v1+json");
  EXPECT_EQ(m.Config.Digest, "sha256:c0ffee");
  EXPECT_EQ(m.Config.Size, 7023);
  ASSERT_EQ(m.Layers.size(), 2u);
  EXPECT_EQ(m.Layers[0].Size, 32654);
  // Keys that differ only in letter case still match.
  EXPECT_EQ(m.Layers[1].Digest, "sha256:bb");
  EXPECT_EQ(m.Layers[1].MediaType, "x");
  EXPECT_EQ(m.Layers[1].Size, 16724);
  // The digest covers the exact bytes of the document, white space included. Formatting the JSON
  // differently would give another digest for the same fields.
  std::string hex = sha256Hex(kManifest);
  EXPECT_EQ(m.Digest, "sha256:" + hex);
  EXPECT_EQ(m.Hash(), std::make_pair(std::string("sha256"), hex));
  EXPECT_EQ(parseText(kManifest).manifest.Digest, m.Digest);
}

// Both spellings are present here, so a lookup that ignored case and took the first match would
// return "upper".
TEST(ManifestParse, ExactKeyWinsOverCaseInsensitiveOne) {
  ParseResult r = parseText(R"({"MediaType": "upper", "mediaType": "exact"})");
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.manifest.MediaType, "exact");
}

// Hash() reports what was computed from the bytes while parsing, and Digest is a plain field that
// a caller may overwrite. Keeping them apart lets a digest from elsewhere be checked against the
// content.
TEST(ManifestParse, HashStaysWhenDigestIsReplaced) {
  Manifest m = parseText(kManifest).Get();
  m.Digest = "sha256:fromregistry";
  EXPECT_EQ(m.Hash().second, sha256Hex(kManifest));
}

TEST(ManifestParse, BadDocumentsGiveErrorAndStillADigest) {
  // The first 120 characters end inside the artifactType string, so the JSON breaks off in the
  // middle of a value.
  std::string truncated = std::string(kManifest).substr(0, 120);
  // Besides broken JSON, the list has documents that are valid JSON with the wrong type in a
  // field, and one number too large for a signed 64-bit integer. A size must not be wrapped or cut
  // to fit, nor 2.5 rounded to a schema version.
  const std::vector<std::string> bad = {
      truncated,
      "",
      "[1, 2]",
      R"({"schemaVersion": "two"})",
      R"({"schemaVersion": 2.5})",
      R"({"config": {"size": "big"}})",
      R"({"layers": {"digest": "sha256:aa"}})",
      R"({"layers": [{"size": 99999999999999999999}]})",
  };
  for (const std::string& text : bad) {
    ParseResult r = parseText(text);
    EXPECT_TRUE(r.error) << text;
    EXPECT_THROW(r.Get(), Error) << text;
    // The digest is taken over the whole text even when decoding fails. For the empty text it is
    // the hash of no bytes, not an empty string.
    EXPECT_EQ(r.manifest.Digest, "sha256:" + sha256Hex(text)) << text;
  }
}

TEST(ManifestParse, FileAndMissingFile) {
  std::string path = ::testing::TempDir() + "/manifest_test.json";
  std::ofstream(path) << kManifest;
  EXPECT_EQ(ParseFile(path).Get().Digest, "sha256:" + sha256Hex(kManifest));
  std::remove(path.c_str());
  try {
    // A missing file throws from ParseFile itself, before there is any result to look at. Decoding
    // errors stay in the result until Get() is called.
    ParseFile(path);
    FAIL() << "expected an open error";
  } catch (const PathError& e) {
    EXPECT_TRUE(e.NotExist());
  }
}

// A cache file that does not decode is named in the error, whatever failed.
TEST(ManifestParse, AFileThatDoesNotDecodeIsNamed) {
  const std::string path = ::testing::TempDir() + "/manifests/2/1.0.0-1.0";
  // The directories must exist first, since std::ofstream creates a file but not the path leading
  // to it.
  std::filesystem::create_directories(::testing::TempDir() + "/manifests/2");
  struct Case {
    std::string content, error;
  };
  // Text that isn't complete JSON gets a message with the quoted path, while a decoded but invalid
  // value gets the path in front of its own message. Only these beginnings are compared, as the
  // rest comes from the decoder.
  const std::vector<Case> cases = {
      {"", "error parsing manifest \"" + path + "\": "},
      {R"({"schemaVersion": 2, "layers": [)", "error parsing manifest \"" + path + "\": "},
      {R"({"layers": [{"size": -1}]})", path + ": invalid size -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before ParseFile opens the path. Opening it also empties the file left by the previous case.
    std::ofstream(path) << c.content;
    ParseResult result = ParseFile(path);
    ASSERT_NE(result.error, nullptr);
    try {
      result.Get();
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error) << e.what();
    }
  }
  std::remove(path.c_str());
}

// The config comes last, and an image without layers still has that one blob.
TEST(ManifestBlobs, LayersInOrderThenConfig) {
  EXPECT_EQ(manifestOf("c", {"a", "b"}).Blobs(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(manifestOf("c", {}).Blobs(), (std::vector<std::string>{"c"}));
}

// Equal digests settle the question at once, even if everything else differs. Otherwise the schema
// version, media type, config digest and layer digests in order must all agree. Two empty digests
// don't count as equal ones: "one layer more" leaves both empty and still expects false.
TEST(ManifestEqual, Rules) {
  struct Case {
    const char* name;
    Manifest a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"same digest, different content", manifestOf("c", {"a"}, "sha256:1"),
       manifestOf("x", {"y", "z"}, "sha256:1", "other", 1), true},
      {"different digests, same content", manifestOf("c", {"a", "b"}, "sha256:1"),
       manifestOf("c", {"a", "b"}, "sha256:2"), true},
      {"layers in another order", manifestOf("c", {"a", "b"}, "sha256:1"),
       manifestOf("c", {"b", "a"}, "sha256:2"), false},
      {"one layer more", manifestOf("c", {"a"}), manifestOf("c", {"a", "b"}), false},
      {"other config", manifestOf("c", {"a"}), manifestOf("d", {"a"}), false},
      {"other media type", manifestOf("c", {"a"}, "", "m1"), manifestOf("c", {"a"}, "", "m2"),
       false},
      {"other schema", manifestOf("c", {"a"}, "", "m", 1), manifestOf("c", {"a"}, "", "m", 2),
       false},
      {"both digests empty, same content", manifestOf("c", {"a"}), manifestOf("c", {"a"}), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.Equal(c.b), c.equal) << c.name;
    // The comparison must give the same answer from either side, which matters when one list of
    // layers is the beginning of the other.
    EXPECT_EQ(c.b.Equal(c.a), c.equal) << c.name;
  }
  // Layer sizes, layer media types and the artifact type are not compared.
  Manifest a = manifestOf("c", {"a"});
  Manifest b = a;
  b.Layers[0].Size = 99;
  b.Layers[0].MediaType = "other";
  b.ArtifactType = "sig";
  EXPECT_TRUE(a.Equal(b));
}

TEST(ManifestMediaType, TheDocumentSaysWhatItIsWithoutItsOwnMediaType) {
  struct Case {
    std::string document;
    std::string type;
  };
  // The document's own mediaType and the config's type agree in the first two cases. In the others
  // the top-level field is absent: a Docker config type makes it a Docker manifest, and the OCI or
  // empty config types make it an OCI one.
  const std::vector<Case> cases = {
      {R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json",
          "config":{"mediaType":"application/vnd.docker.container.image.v1+json"}})",
       kDockerManifestType},
      {R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",
          "config":{"mediaType":"application/vnd.oci.image.config.v1+json"}})",
       kOCIManifestType},
      // The top-level field is optional in an OCI manifest.
      {R"({"schemaVersion":2,"config":{"mediaType":"application/vnd.oci.image.config.v1+json"}})",
       kOCIManifestType},
      {R"({"schemaVersion":2,"artifactType":"application/vnd.dev.cosign.artifact.sig.v1+json",
          "config":{"mediaType":"application/vnd.oci.empty.v1+json"}})",
       kOCIManifestType},
      {R"({"schemaVersion":2,"config":{"mediaType":"application/vnd.docker.container.image.v1+json"}})",
       kDockerManifestType},
  };
  for (const Case& c : cases) {
    ParseResult r = parseText(c.document);
    ASSERT_FALSE(r.error) << c.document;
    EXPECT_EQ(r.manifest.DocumentMediaType(), c.type) << c.document;
  }
}

}  // namespace
}  // namespace depotsync::oci
