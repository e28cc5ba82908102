// Image locations ("host[:port]/namespace/name:tag"), the distribution-API URLs
// built from them, and the image cache below {output}/docker/v2: pure
// computation on strings and paths, apart from ParseIndexManifestFile.
//
// Names, tags and digests come from registries, orders and users. Before one
// of them names a file, it is checked: no "." or ".." segment, no absolute
// namespace, digests "algorithm:hex" with a lower-case hexadecimal value; every
// cache path is joined through repository::SafeJoin, the one containment check
// shared with the repository code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "verify/digest.h"

namespace depotsync::io {
class Reader;
}  // namespace depotsync::io

namespace depotsync::registry::location {

// "failed to parse location"; returned unchanged, so the text that failed is not
// part of the message.
class LocationParseError : public Error {
 public:
  LocationParseError() : Error("failed to parse location") {}
};
extern const LocationParseError ErrLocationParse;

// The fixed directory names of the cache root below the output path.
inline constexpr const char* kCacheDir = "docker/v2";

struct Location {
  std::string Host;       // registry host, optionally ":port"; no scheme
  std::string Namespace;  // segments joined by "/"; empty when the image sits under the host
  std::string Name;       // last path segment
  std::string Tag;        // empty when none; may be a digest "sha256:<hex>" (referrers)

  // Host, Namespace and Name as a cleaned slash path, then ":" and the tag when set.
  std::string String() const;
  // Namespace and Name as a cleaned slash path: the repository's name in the
  // distribution API.
  std::string repositoryName() const;

  // https URLs of the distribution API (path parts joined as a cleaned slash
  // path, percent-escaped where needed).
  std::string manifestURL() const;  // /v2/{ns}/{name}/manifests/{tag or "latest"}
  std::string blobURL(std::string_view digest) const;
  // /v2/{ns}/{name}/blobs/uploads/{id}, with "?digest=" (query-encoded) when
  // `digest` is set, else with a trailing "/".
  std::string uploadURL(std::string_view upload_id, std::string_view digest) const;
  std::string referrersURL(std::string_view digest) const;

  // Relative cache paths (below the cache root). They throw
  // repository::UnsafePathError when a namespace or name would leave the cache.
  std::string manifestPath() const;  // {ns}/{name}/manifests/2
  std::string oldBlobPath() const;   // {ns}/{name}/blobs
  std::string referrerPath() const;  // {ns}/{name}/referrers
  static std::string blobPath() { return "blobs"; }

  // Host, Namespace and Name joined with ":": the repository key of the lock
  // and token caches.
  std::string cacheKey() const;
};

// Parses "host/ns.../name[:tag]". Throws ErrLocationParse (fewer than two "/"
// parts, or a last part with more than one ":"), and UnsafePathError for a "."
// or ".." segment or a tag that could not name a file.
Location ParseLocation(std::string_view text);

// A digest or tag as a file name: its first ":" replaced by "_".
std::string FileName(std::string_view digest_or_tag);

struct ParsedDigest {
  verify::DigestAlgorithm kind = verify::DigestAlgorithm::kNone;
  verify::Bytes bytes;
};
// "failed to parse digest: %s" (not exactly one ":"), "failed to load digest:
// %s" (the value is not hexadecimal; checked first), "unsupported hash type %s"
// (anything but "sha256").
ParsedDigest parseDigest(std::string_view digest);

// Throws (the parseDigest errors, or for an upper-case or empty value) unless
// `digest` may name a cache file.
void CheckDigest(std::string_view digest);

// Absolute cache paths: {output}/docker/v2, and a relative cache path below it
// (joined through SafeJoin).
std::string CacheRoot(std::string_view output);
std::string CachePath(std::string_view output, std::string_view relative);
// The cache file of a blob: {root}/blobs/{FileName(digest)}, the digest checked first.
std::string BlobFile(std::string_view output, std::string_view digest);

// One descriptor of an OCI image index; of each the program uses the digest.
struct Descriptor {
  std::string MediaType;
  std::string Digest;
  std::int64_t Size = 0;
  std::string ArtifactType;
};
struct IndexManifest {
  std::int64_t SchemaVersion = 0;
  std::string MediaType;
  std::vector<Descriptor> Manifests;
};

// Reads and decodes the referrers index at `path` (bounded like a manifest).
// The open error (PathError) or decoding error is thrown unchanged.
IndexManifest ParseIndexManifestFile(const std::string& path);
// The same from a reader; `source` names it in the errors of the bounds.
IndexManifest ParseIndexManifest(io::Reader& in, const std::string& source);

}  // namespace depotsync::registry::location
