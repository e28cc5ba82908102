// Image indexes and manifest lists: the platforms of their entries, the
// entries a platform subset keeps, and the index document rewritten to list
// only those.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "oci/manifest.h"

namespace depotsync::oci {

// The annotations by which BuildKit marks an attestation manifest and names
// the image manifest it describes.
inline constexpr const char* kReferenceTypeAnnotation = "vnd.docker.reference.type";
inline constexpr const char* kReferenceDigestAnnotation = "vnd.docker.reference.digest";
inline constexpr const char* kAttestationManifest = "attestation-manifest";

// How deep indexes may nest below a tag (an index of indexes of images is 2).
inline constexpr int kMaxIndexDepth = 3;

// "OS/ARCH" or "OS/ARCH/VARIANT", each part non-empty; else throws
// "invalid image platform \"%s\": expected OS/ARCH[/VARIANT]".
Platform ParsePlatform(std::string_view text);
// "os/architecture[/variant]".
std::string PlatformText(const Platform& p);

bool IsAttestation(const Descriptor& d);

// Whether the entry's platform is one of `wanted`: OS and architecture equal,
// and the variant too when the wanted one names a variant.
bool PlatformWanted(const Descriptor& d, const std::vector<Platform>& wanted);

// The entries of `index` to mirror for the platform subset `wanted` (empty:
// every entry): the entries of a wanted platform, the entries that state no
// platform (nested indexes), and the attestation manifests of the entries kept.
// The order is the index's.
std::vector<Descriptor> SelectChildren(const Manifest& index, const std::vector<Platform>& wanted);

// The entries of `index`, `depth` indexes below a tag, to mirror: of the
// tag's own index (depth 0) those SelectChildren keeps for `wanted`, of a
// nested index all of them, as its digest is part of the index above it.
// Throws "image indexes of WHERE nested deeper than N levels" when `depth` + 1
// exceeds kMaxIndexDepth.
std::vector<Descriptor> ChildrenToMirror(const Manifest& index, const std::vector<Platform>& wanted,
                                         int depth, std::string_view where);

// The index document `text` listing only the entries whose digest is in
// `keep`, in their order; every other member stays as it is. Compact JSON.
std::string KeepOnly(std::string_view text, const std::set<std::string>& keep);

}  // namespace depotsync::oci
