// The image cache files that pull and push share: the manifest file of a
// tagged image, the schema check of a cached manifest, the removal of an
// image's files after its upload and the move of blobs out of the older
// per-image layout.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "oci/manifest.h"
#include "registry/location/location.h"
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
void CheckSchemaVersion(const oci::Manifest& m);

// Removes the cached manifest of `source` and those of its blobs that `refs`
// says no other image of the run needs (asked once per blob) and that no other
// manifest left in the cache names (other tags, earlier runs, signatures). Missing files are
// skipped; the first deletion error is thrown, after which earlier deletions stay done.
// `read` keeps the blobs of the manifests read by earlier removals, so that
// each manifest of the cache is parsed again only when its file changed.
class ManifestBlobs;
void RemoveImageFiles(const std::string& output, const location::Location& source,
                      ReferenceCounter& refs, ManifestBlobs* read = nullptr);

// The blobs of the cache's manifests as last read, by manifest file.
class ManifestBlobs {
 public:
  struct Entry {
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::vector<std::string> blobs;
  };
  std::map<std::string, Entry> files;
};

}  // namespace depotsync::registry
