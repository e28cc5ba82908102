/*
 * Turns the JSON index of an image repository into ImageList records. Parse reads the text under a
 * byte cap and checks its value count before decoding, so an oversized index is refused early;
 * decodeImage and decodeManifest then fill the nested lists. Short names are derived last, because
 * the index supplies only the full ones.
 */
#include "repository/docker/imagelist/imagelist.h"

#include "errors/error.h"
#include "jsoncodec/bounded.h"
#include "jsoncodec/jsoncodec.h"

namespace depotsync::repository::docker::imagelist {

namespace {

using jsoncodec::DecodeObject;
using jsoncodec::Into;
using jsoncodec::IntoList;
using jsoncodec::OrderedJson;

void decodeManifest(const OrderedJson& value, Manifest& m) {
  DecodeObject(value, "manifests", {Into("manifest_id", m.ManifestID), Into("tags", m.Tags)});
}

void decodeImage(const OrderedJson& value, Image& image) {
  DecodeObject(value, "images",
               {Into("name", image.FullName),
                IntoList<Manifest>("manifests", image.Manifests, decodeManifest)});
}

}  // namespace

std::string BaseName(const std::string& path) {
  if (path.empty()) return ".";
  // Trailing slashes are skipped first: for "library/app//" end is 10, the slash before it is at
  // 7, so start is 8 and the result "app".
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  std::size_t start = path.rfind('/', end);
  start = start == std::string::npos ? 0 : start + 1;
  return path.substr(start, end + 1 - start);
}

ImageList Parse(io::Reader& in) {
  std::string text = jsoncodec::ReadBounded(in, kMaxImageListBytes, "image list");
  jsoncodec::CheckJSONValues(text, kMaxImageListValues, "image list");
  ImageList list;
  DecodeObject(jsoncodec::ParseFirst(text), "image list",
               {IntoList<Image>("images", list.Images, decodeImage)});
  for (Image& image : list.Images) image.Name = BaseName(image.FullName);
  return list;
}

}  // namespace depotsync::repository::docker::imagelist
