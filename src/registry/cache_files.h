// The image cache files that pull and push share: the manifest file of a
// tagged image, the schema check of a cached manifest, the removal of an
// image's files after its upload and the move of blobs out of the older
// per-image layout.
#pragma once

#include <string>
#include <string_view>

#include "registry/location/location.h"
#include "registry/manifest/manifest.h"
#include "registry/refcounter.h"

namespace depotsync::registry {

// Throws "image location %s has no tag" for an untagged location: without a
// tag an image has no manifest file in the cache.
void RequireTag(const location::Location& loc);

// The manifest file of `tag` (or of a digest) in an image's manifest directory.
std::string ManifestFileIn(const std::string& manifest_dir, std::string_view tag);
// {output}/docker/v2/{ns}/{name}/manifests/2/{tag file name}.
std::string ImageManifestFile(const std::string& output, const location::Location& loc);

// "unsupported manifest schema version found %d, at least version 2 required".
void CheckSchemaVersion(const manifest::Manifest& m);

// Removes the cached manifest of `source` and those of its blobs that `refs`
// says no other image of the run needs (asked once per blob) and that no other
// manifest left in the cache names (other tags, earlier runs, signatures). Missing files are
// skipped; the first deletion error is thrown, after which earlier deletions stay done.
void RemoveImageFiles(const std::string& output, const location::Location& source,
                      ReferenceCounter& refs);

}  // namespace depotsync::registry
