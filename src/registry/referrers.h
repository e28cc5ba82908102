// What the pull learns about an image's signatures, and the names under which
// registries keep them: the referrers API, its tag fallback "sha256-<hex>"
// (an image index of the referrers) and the signing tool's own tag
// "sha256-<hex>.sig" (one signature manifest whose layers are the signatures).
//
// A registry without a referrers API answers 404 there, which is no proof that
// an image is unsigned, and signatures are added after an image is pushed, so
// every pull looks them up again (pullReferrers). One signature that holds with
// the key is enough; none holding fails the image. The referrers file is
// removed when there are none; referrers of referrers are looked up through
// the API only. SignatureCheck carries what the signatures came to: with a
// key, an image without one that held logs the Warning "no signature found for
// %s" and counts in the tally's unsigned_images (a third summary line and
// "unsigned" in the JSON), or fails with RequireSignature
// (--require-signature); referrers in formats the verifier does not check
// (sigstore bundles, notation) are named in a Warning and never count as
// verified. The push (PushSignatures, push_signatures.cpp) runs in the
// mirroring run unless --no-signatures; the destination's referrers tag is
// kept as it is otherwise when referrers are added to it. An image skipped as
// already mirrored is not revisited for new signatures.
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
