/*
 * Feeds JSON texts to the image list parser and checks the decoded images, the short name derived
 * from each full name, and the errors for input of the wrong shape. BaseName, which has its own
 * table, shows the same results for empty names and trailing slashes as the names in the parsed
 * list.
 */
#include "repository/docker/imagelist/imagelist.h"

#include <gtest/gtest.h>

#include "errors/error.h"

namespace depotsync::repository::docker::imagelist {
namespace {

ImageList parseText(std::string_view text) {
  io::StringReader in(text);
  return Parse(in);
}

TEST(ImageListParse, DecodesImagesAndDerivesNames) {
  // Keys are matched without regard to case, unknown keys are skipped and a missing "manifests"
  // leaves an empty list.
  ImageList list = parseText(R"({"images": [
    {"name": "zav/tools/img", "manifests": [
      {"manifest_id": "sha256:aa", "tags": ["1.2.3-4.5", "latest"]},
      {"MANIFEST_ID": "sha256:bb", "Tags": []}]},
    {"name": "plain"},
    {"name": ""},
    {"name": "dir/"}
  ], "unknown": 1})");
  ASSERT_EQ(list.Images.size(), 4u);
  const Image& img = list.Images[0];
  EXPECT_EQ(img.FullName, "zav/tools/img");
  EXPECT_EQ(img.Name, "img");
  ASSERT_EQ(img.Manifests.size(), 2u);
  EXPECT_EQ(img.Manifests[0].ManifestID, "sha256:aa");
  EXPECT_EQ(img.Manifests[0].Tags, (std::vector<std::string>{"1.2.3-4.5", "latest"}));
  EXPECT_EQ(img.Manifests[1].ManifestID, "sha256:bb");
  EXPECT_EQ(list.Images[1].Name, "plain");
  EXPECT_TRUE(list.Images[1].Manifests.empty());
  EXPECT_EQ(list.Images[2].Name, ".");
  EXPECT_EQ(list.Images[3].Name, "dir");
}

TEST(ImageListParse, MalformedInputIsAnError) {
  // In turn: cut off, an object in place of an array, a number as name, a number as tag, a
  // top-level string, and no input.
  const std::vector<std::string> bad = {
      R"({"images": [{"name": "a", "manifests": [)",
      R"({"images": {"name": "a"}})",
      R"({"images": [{"name": 5}]})",
      R"({"images": [{"name": "a", "manifests": [{"tags": [1]}]}]})",
      R"("text")",
      "",
  };
  for (const std::string& text : bad) EXPECT_THROW(parseText(text), Error) << text;
}

TEST(ImageListBaseName, LikeALastPathElement) {
  // Trailing and doubled slashes are ignored, so "a//b//" gives "b"; only slashes give "/" and an
  // empty path ".".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b/img", "img"}, {"img", "img"}, {"", "."}, {"a//b//", "b"}, {"///", "/"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(BaseName(in), want) << in;
}

}  // namespace
}  // namespace depotsync::repository::docker::imagelist
