// Hostile image-repository documents: an image list or a manifest beyond the
// byte or value limits is refused before it is decoded, and layer sizes out of
// range are refused; errors name the file, and the metadata object keeps what
// it held before.
#include <gtest/gtest.h>

#include <string>

#include "errors/error.h"
#include "repository/docker/docker.h"

namespace depotsync::repository::docker {
namespace {

// Every manifest error is expected to start with this path.
const std::string kManifestPath = "img/manifests/2/sha256:" + std::string(64, 'a');

// Nothing is put between the units, so a JSON list needs a last element without a comma: 199,999
// times "{}," and one "{}" make 200,000.
std::string repeat(const std::string& unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// The size is inserted as raw text, so a case can use numbers that are negative or at the edge of
// the integer type.
std::string layers(const std::string& size) {
  return R"({"config": {"digest": "sha256:bb", "size": 1}, "layers": [{"digest": "sha256:cc", "size": )" +
         size + "}]}";
}

template <class F>
std::string errorOf(F&& f) {
  // Only Error is caught; any other exception fails the test. The fallback text matches no
  // expected message.
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(HostileImageRepository, ManifestsBeyondTheLimitsAreRefused) {
  // The 200,000 empty layers take only about 600,000 bytes, far below 4 MiB, so it is the count of
  // values that stops them.
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"5 MiB of media type", R"({"mediaType": ")" + std::string(5 << 20, 'a') + "\"}",
       "manifest exceeds the limit of 4 MiB"},
      {"200,000 empty layers", R"({"layers": [)" + repeat("{},", 199999) + "{}]}",
       "number of JSON values in the manifest exceeds the limit of 100000"},
      {"a negative layer size", layers("-5"), "invalid size -5 in \"size\""},
      {"a layer size at the 64-bit limit", layers("9223372036854775807"),
       "invalid size 9223372036854775807 in \"size\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DockerMetadata md;
    File file;
    file.Path = kManifestPath;
    io::StringReader in(c.text);
    // rfind with position 0 yields 0 only if the message starts with the expected text; what
    // follows it is left open.
    EXPECT_EQ(errorOf([&] { md.ParsePrimary(file, in); }).rfind(kManifestPath + ": " + c.error, 0),
              0u);
    EXPECT_TRUE(md.Packages().empty());
  }
}

TEST(HostileImageRepository, ImageListsBeyondTheLimitsAreRefused) {
  const std::string good =
      R"({"images": [{"name": "img", "manifests": [{"manifest_id": "sha256:aa"}]}]})";
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"17 MiB of name", R"({"images": [{"name": ")" + std::string(17 << 20, 'n') + "\"}]}",
       "image_list.json: image list exceeds the limit of 16 MiB"},
      {"600,000 empty images", R"({"images": [)" + repeat("{},", 599999) + "{}]}",
       "image_list.json: number of JSON values in the image list exceeds the limit of 500000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DockerMetadata md;
    // A valid list goes in first, so that the refused one has something it could overwrite; Paths
    // must still report the first.
    io::StringReader first(good);
    md.Parse(first);
    io::StringReader in(c.text);
    EXPECT_EQ(errorOf([&] { md.Parse(in); }), c.error);
    ASSERT_EQ(md.Paths().size(), 3u);  // app/img.json, img/tags/list and the manifest
  }
}

}  // namespace
}  // namespace depotsync::repository::docker
