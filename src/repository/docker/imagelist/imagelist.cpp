#include "repository/docker/imagelist/imagelist.h"

#include "errors/error.h"
#include "repository/docker/manifest/bounded_json.h"
#include "repository/docker/manifest/json_fields.h"

namespace depotsync::repository::docker::imagelist {

namespace {

namespace jf = manifest::json_fields;

Manifest decodeManifest(const jf::json& value) {
  Manifest m;
  if (value.is_null()) return m;
  jf::RequireObject(value, "manifests");
  jf::String(value, "manifest_id", m.ManifestID);
  if (const jf::json* tags = jf::Array(value, "tags")) {
    for (const jf::json& tag : *tags) {
      if (tag.is_null()) {
        m.Tags.emplace_back();
        continue;
      }
      if (!tag.is_string()) jf::TypeError("tags", "string");
      m.Tags.push_back(tag.get<std::string>());
    }
  }
  return m;
}

Image decodeImage(const jf::json& value) {
  Image image;
  if (value.is_null()) return image;
  jf::RequireObject(value, "images");
  jf::String(value, "name", image.FullName);
  if (const jf::json* manifests = jf::Array(value, "manifests")) {
    for (const jf::json& m : *manifests) image.Manifests.push_back(decodeManifest(m));
  }
  return image;
}

}  // namespace

std::string BaseName(const std::string& path) {
  if (path.empty()) return ".";
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  std::size_t start = path.rfind('/', end);
  start = start == std::string::npos ? 0 : start + 1;
  return path.substr(start, end + 1 - start);
}

ImageList Parse(io::Reader& in) {
  std::string text = manifest::ReadBounded(in, kMaxImageListBytes, "image list");
  manifest::CheckJSONValues(text, kMaxImageListValues, "image list");
  jf::json doc = jf::Decode(text);
  if (doc.is_null()) return {};
  jf::RequireObject(doc, "image list");
  ImageList list;
  if (const jf::json* images = jf::Array(doc, "images")) {
    for (const jf::json& image : *images) list.Images.push_back(decodeImage(image));
  }
  for (Image& image : list.Images) image.Name = BaseName(image.FullName);
  return list;
}

}  // namespace depotsync::repository::docker::imagelist
