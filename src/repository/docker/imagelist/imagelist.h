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

// The largest index read; a longer stream is a decoding error.
inline constexpr std::size_t kMaxImageListBytes = 64 << 20;

// Decodes the index and fills each image's Name. Throws the decoding error.
ImageList Parse(io::Reader& in);

// The last slash-separated element of `path` (trailing slashes ignored; "." for
// an empty path, "/" for one made of slashes only).
std::string BaseName(const std::string& path);

}  // namespace depotsync::repository::docker::imagelist
