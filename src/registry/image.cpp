/*
 * Expands an image index into the image manifests below it and answers size and blob questions
 * over the result. ChildImages walks depth first through the caller's manifest source. Image::Size
 * and Image::Blobs only read Children, so for an index that list has to be filled first: while it
 * is empty they give 0 and no blobs.
 */
#include "registry/image.h"

#include <set>

#include "bounds/bounds.h"
#include "oci/index.h"

namespace depotsync::registry {

namespace {

// Appends to `out` in index order. The depth limit rests on ChildrenToMirror, which is handed
// `depth`; the recursion makes no test of its own.
void addChildren(const location::Location& loc, const oci::Manifest& index,
                 const std::vector<oci::Platform>& platforms, const ManifestSource& get, int depth,
                 std::vector<oci::Manifest>& out) {
  const std::vector<oci::Descriptor> children =
      oci::ChildrenToMirror(index, platforms, depth, loc.String());
  for (const oci::Descriptor& d : children) {
    // The digest takes the tag's place, so manifestURL asks for exactly this child.
    oci::Manifest child = get(location::Location{loc.Host, loc.Namespace, loc.Name, d.Digest});
    if (child.IsIndex()) {
      addChildren(loc, child, platforms, get, depth + 1, out);
    } else {
      out.push_back(std::move(child));
    }
  }
}

}  // namespace

std::int64_t ManifestSize(const oci::Manifest& m) {
  std::int64_t total = m.Config.Size;
  for (const oci::Layer& layer : m.Layers) total = bounds::AddSizes(total, layer.Size);
  return total;
}

std::int64_t Image::Size() const {
  if (!Manifest.IsIndex()) return ManifestSize(Manifest);
  std::int64_t total = 0;
  for (const oci::Manifest& child : Children) {
    total = bounds::AddSizes(total, ManifestSize(child));
  }
  return total;
}

std::vector<std::string> Image::Blobs() const {
  if (!Manifest.IsIndex()) return Manifest.Blobs();
  // Once each: the platforms of an index share their base layers.
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const oci::Manifest& child : Children) {
    for (std::string& digest : child.Blobs()) {
      // insert copies the digest, so the set stays intact when the string is then moved out.
      if (seen.insert(digest).second) out.push_back(std::move(digest));
    }
  }
  return out;
}

std::vector<oci::Manifest> ChildImages(const location::Location& loc, const oci::Manifest& index,
                                       const std::vector<oci::Platform>& platforms,
                                       const ManifestSource& get) {
  std::vector<oci::Manifest> out;
  // A manifest that is not an index gives an empty list, not itself.
  if (index.IsIndex()) addChildren(loc, index, platforms, get, 0, out);
  return out;
}

}  // namespace depotsync::registry
