// One image of a mirroring run: the manifest the source serves, where the image
// comes from and where it goes, and the context its transfers run in (the run's
// cancellation plus the image's progress items).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "context/context.h"
#include "oci/manifest.h"
#include "registry/location/location.h"

namespace depotsync::registry {

struct Image {
  oci::Manifest Manifest;
  location::Location SourceLoc;
  std::optional<location::Location> TargetLoc;  // none without a destination registry
  context::Context Ctx;
  // Of an image index: the image manifests it leads to (ChildImages).
  std::vector<oci::Manifest> Children;

  bool HasPush() const { return TargetLoc.has_value(); }
  // The layer sizes plus the configuration size, as the manifest states them
  // (held at the 64-bit limit rather than wrapping); of an index, summed over
  // its children.
  std::int64_t Size() const;
  // The blobs of the manifest, or of an index those of its children, once each.
  std::vector<std::string> Blobs() const;
};

// The size of one image manifest as Image::Size counts it.
std::int64_t ManifestSize(const oci::Manifest& m);

// How a child of an index is got: the manifest at `loc`, whose tag is the
// child's digest.
using ManifestSource = std::function<oci::Manifest(const location::Location& loc)>;
// The image manifests below the index `index` of `loc`, in index order: its
// children of `platforms` (all when empty; with their attestations), those of
// nested indexes (all of them) down to oci::kMaxIndexDepth.
std::vector<oci::Manifest> ChildImages(const location::Location& loc, const oci::Manifest& index,
                                       const std::vector<oci::Platform>& platforms,
                                       const ManifestSource& get);

}  // namespace depotsync::registry
