// The image manifest model: the configuration blob, the layer blobs and the
// manifest's own digest, computed from the raw bytes while decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "io/io.h"

namespace depotsync::oci {

// One blob reference.
struct Layer {
  std::string Digest;     // "algorithm:hex"
  std::string MediaType;  // media type of the blob
  std::int64_t Size = 0;  // blob size in bytes
};

inline constexpr const char* kDockerManifestType =
    "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr const char* kDockerConfigType = "application/vnd.docker.container.image.v1+json";
inline constexpr const char* kOCIManifestType = "application/vnd.oci.image.manifest.v1+json";
inline constexpr const char* kOCIIndexType = "application/vnd.oci.image.index.v1+json";
inline constexpr const char* kDockerListType =
    "application/vnd.docker.distribution.manifest.list.v2+json";
// The "Accept" of a manifest request: the four kinds the client handles.
inline constexpr const char* kManifestAccept =
    "application/vnd.oci.image.index.v1+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.docker.distribution.manifest.v2+json, "
    "application/vnd.oci.image.manifest.v1+json";

// The platform of an index entry ("os", "architecture", "variant").
struct Platform {
  std::string OS;
  std::string Architecture;
  std::string Variant;
};

// One entry of an image index or manifest list: a child manifest by digest.
struct Descriptor {
  std::string Digest;
  std::string MediaType;
  std::int64_t Size = 0;
  bool HasPlatform = false;
  Platform platform;
  std::map<std::string, std::string> Annotations;  // the string-valued ones
};

struct ParseResult;

class Manifest {
 public:
  std::string ArtifactType;
  Layer Config;
  std::vector<Layer> Layers;
  std::string MediaType;
  std::int64_t SchemaVersion = 0;
  // The children of an image index or manifest list; empty for an image.
  std::vector<Descriptor> Manifests;
  // "sha256:<hex>" of the document's bytes; the registry client may replace it
  // by the digest the registry reports.
  std::string Digest;

  // True when both describe the same image: equal non-empty digests, or equal
  // configuration digest, layer digests (in order), child digests (in order),
  // media type and schema version.
  bool Equal(const Manifest& other) const;
  // Whether the document is an image index or a Docker manifest list: its
  // media type says so, or, without one, it lists manifests and names no
  // configuration.
  bool IsIndex() const;
  // The media type of the document, as its Content-Type: its own "mediaType",
  // else what its configuration says it is, since the field is optional in an
  // OCI manifest: a Docker image configuration makes it a Docker schema 2
  // manifest, any other an OCI image manifest.
  std::string DocumentMediaType() const;
  // Every layer digest in manifest order, then the configuration digest; an
  // index names no blob.
  std::vector<std::string> Blobs() const;
  // The computed SHA-256 as ("sha256", lower-case hex); unaffected by changes of Digest.
  std::pair<std::string, std::string> Hash() const { return hash_; }

 private:
  friend ParseResult Parse(io::Reader& in);
  std::pair<std::string, std::string> hash_;
};

// The manifest and the decoding error of Parse: the manifest (with its digest)
// is filled even when decoding failed, so callers test `error` first.
struct ParseResult {
  Manifest manifest;
  std::exception_ptr error;

  // Throws the decoding error, if any; else returns the manifest.
  Manifest& Get() {
    if (error) std::rethrow_exception(error);
    return manifest;
  }
};

// The largest manifest document read, and the most JSON values it may hold; a
// longer stream or a fuller document is a decoding error (a
// bounds::LimitError) so that a hostile peer cannot exhaust memory. Registries
// are expected to accept manifests of 4 MiB; real ones are a few kilobytes.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMaxManifestValues = 100000;

// Hashes every byte read from `in` with SHA-256 and decodes one JSON object.
ParseResult Parse(io::Reader& in);
// Opens `path` read-only and parses it; an open error (PathError) is thrown.
// The decoding error names the file (see NamingFile).
ParseResult ParseFile(const std::string& path);
// A decoding error of the file `path` that names it: a bounds::LimitError or
// SizeError with its file set, any other as "error parsing manifest \"PATH\": ...".
std::exception_ptr NamingFile(const std::string& path, const std::exception_ptr& error);

}  // namespace depotsync::oci
