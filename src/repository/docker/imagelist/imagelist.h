// The index of a static image repository, "image_list.json": its images, each
// with its manifests and the tags that point to them.
#pragma once

#include <string>
#include <vector>

#include "io/io.h"

namespace depotsync::repository::docker::imagelist {

struct Manifest {
  std::string ManifestID;         // "algorithm:hex"
  std::vector<std::string> Tags;  // tags pointing to this manifest
};

struct Image {
  std::string Name;      // last segment of FullName ("." for an empty one)
  std::string FullName;  // possibly a slash path
  std::vector<Manifest> Manifests;
};

struct ImageList {
  std::vector<Image> Images;
};

// The largest index read, and the most JSON values it may hold (some 60,000
// manifest entries; real orders list a few thousand); beyond either the index
// is refused with a bounds::LimitError before it is decoded.
inline constexpr std::size_t kMaxImageListBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxImageListValues = 500000;

// Decodes the index and fills each image's Name. Throws the decoding error.
ImageList Parse(io::Reader& in);

// The last slash-separated element of `path` (trailing slashes ignored; "." for
// an empty path, "/" for one made of slashes only).
std::string BaseName(const std::string& path);

}  // namespace depotsync::repository::docker::imagelist
