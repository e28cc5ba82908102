// What the pull learns about an image's signatures, and the names under which
// registries keep them: the referrers API, its tag fallback "sha256-<hex>"
// (an image index of the referrers) and the signing tool's own tag
// "sha256-<hex>.sig" (one signature manifest whose layers are the signatures).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "registry/client.h"

namespace depotsync::registry {

inline constexpr std::string_view kSignatureArtifact =
    "application/vnd.dev.cosign.artifact.sig.v1+json";
inline constexpr std::string_view kSimpleSigningType =
    "application/vnd.dev.cosign.simplesigning.v1+json";
inline constexpr const char* kOCIIndexType = "application/vnd.oci.image.index.v1+json";

// Referrers of referrers are signatures of signatures; anything deeper is a
// registry leading the pull in circles.
inline constexpr int kMaxReferrerDepth = 8;

// What the signatures of one manifest came to: how many held with the key,
// and the formats of those that could not be checked at all.
struct SignatureCheck {
  int verified = 0;
  std::vector<std::string> unsupported;  // artifact or media types
  void Add(const SignatureCheck& other);
};

// "sha256-<hex>", the tag of the referrers index of the manifest `hash`
// (algorithm, hex), and "sha256-<hex>.sig", the signing tool's tag.
std::string ReferrersTag(const std::pair<std::string, std::string>& hash);
std::string SignatureTag(const std::pair<std::string, std::string>& hash);

// Whether `artifact_type` names a signature format that the verifier does not
// check (the newer sigstore bundles, notation signatures).
bool UnsupportedSignatureFormat(std::string_view artifact_type);

// Whether a Content-Type names an OCI image index (parameters ignored).
bool IsIndexContentType(std::string_view content_type);

// The target of the rel="next" link of a "Link" header, if any.
std::optional<std::string> NextLink(std::string_view link_header);

// The referrers index file as the cache keeps it: `descriptors` as the
// manifests of an OCI image index.
std::string ReferrersIndexText(const std::vector<location::Descriptor>& descriptors);

}  // namespace depotsync::registry
