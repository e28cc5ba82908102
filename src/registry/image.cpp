#include "registry/image.h"

#include <set>

#include "bounds/bounds.h"
#include "registry/manifest/index.h"

namespace depotsync::registry {

namespace {

void addChildren(const location::Location& loc, const manifest::Manifest& index,
                 const std::vector<manifest::Platform>& platforms, const ManifestSource& get,
                 int depth, std::vector<manifest::Manifest>& out) {
  const std::vector<manifest::Descriptor> children =
      manifest::ChildrenToMirror(index, platforms, depth, loc.String());
  for (const manifest::Descriptor& d : children) {
    manifest::Manifest child = get(location::Location{loc.Host, loc.Namespace, loc.Name, d.Digest});
    if (child.IsIndex()) {
      addChildren(loc, child, platforms, get, depth + 1, out);
    } else {
      out.push_back(std::move(child));
    }
  }
}

}  // namespace

std::int64_t ManifestSize(const manifest::Manifest& m) {
  std::int64_t total = m.Config.Size;
  for (const manifest::Layer& layer : m.Layers) total = bounds::AddSizes(total, layer.Size);
  return total;
}

std::int64_t Image::Size() const {
  if (!Manifest.IsIndex()) return ManifestSize(Manifest);
  std::int64_t total = 0;
  for (const manifest::Manifest& child : Children) {
    total = bounds::AddSizes(total, ManifestSize(child));
  }
  return total;
}

std::vector<std::string> Image::Blobs() const {
  if (!Manifest.IsIndex()) return Manifest.Blobs();
  // Once each: the platforms of an index share their base layers.
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const manifest::Manifest& child : Children) {
    for (std::string& digest : child.Blobs()) {
      if (seen.insert(digest).second) out.push_back(std::move(digest));
    }
  }
  return out;
}

std::vector<manifest::Manifest> ChildImages(const location::Location& loc,
                                            const manifest::Manifest& index,
                                            const std::vector<manifest::Platform>& platforms,
                                            const ManifestSource& get) {
  std::vector<manifest::Manifest> out;
  if (index.IsIndex()) addChildren(loc, index, platforms, get, 0, out);
  return out;
}

}  // namespace depotsync::registry
