/*
 * Parses platform names and narrows an image index to the entries to mirror. ChildrenToMirror
 * checks the nesting depth and leaves the choice at depth 0 to SelectChildren, which relies on
 * IsAttestation and PlatformWanted. KeepOnly edits the JSON text instead of a decoded Manifest, so
 * members that the model does not hold survive.
 */
#include "oci/index.h"

#include <fmt/core.h>

#include "errors/error.h"
#include "errors/escape.h"
#include "jsoncodec/jsoncodec.h"

namespace depotsync::oci {

Platform ParsePlatform(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    // For the last part `slash` is npos and substr clamps the count to the end of the text.
    // "linux/arm64/v8" is cut at 5 and 11; an empty text gives one empty part, which the count
    // check rejects.
    parts.emplace_back(text.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  bool ok = parts.size() == 2 || parts.size() == 3;
  for (const std::string& part : parts) ok = ok && !part.empty();
  if (!ok) {
    throw Error(
        fmt::format("invalid image platform {}: expected OS/ARCH[/VARIANT]", QuoteText(text)));
  }
  return {parts[0], parts[1], parts.size() == 3 ? parts[2] : ""};
}

std::string PlatformText(const Platform& p) {
  std::string out = p.OS + "/" + p.Architecture;
  if (!p.Variant.empty()) out += "/" + p.Variant;
  return out;
}

bool IsAttestation(const Descriptor& d) {
  const auto it = d.Annotations.find(kReferenceTypeAnnotation);
  return it != d.Annotations.end() && it->second == kAttestationManifest;
}

bool PlatformWanted(const Descriptor& d, const std::vector<Platform>& wanted) {
  for (const Platform& w : wanted) {
    // A wanted linux/arm takes an entry linux/arm/v7, but a wanted linux/arm/v7 does not take an
    // entry without a variant.
    if (w.OS == d.platform.OS && w.Architecture == d.platform.Architecture &&
        (w.Variant.empty() || w.Variant == d.platform.Variant)) {
      return true;
    }
  }
  return false;
}

std::vector<Descriptor> SelectChildren(const Manifest& index, const std::vector<Platform>& wanted) {
  if (wanted.empty()) return index.Manifests;
  // Two passes, because an attestation may be listed before its image: the kept digests must be
  // complete before any attestation is judged by the digest it refers to.
  std::set<std::string> kept;
  for (const Descriptor& d : index.Manifests) {
    if (IsAttestation(d)) continue;
    if (!d.HasPlatform || PlatformWanted(d, wanted)) kept.insert(d.Digest);
  }
  std::vector<Descriptor> out;
  for (const Descriptor& d : index.Manifests) {
    if (IsAttestation(d)) {
      const auto it = d.Annotations.find(kReferenceDigestAnnotation);
      if (it == d.Annotations.end() || !kept.contains(it->second)) continue;
    } else if (!kept.contains(d.Digest)) {
      continue;
    }
    out.push_back(d);
  }
  return out;
}

std::vector<Descriptor> ChildrenToMirror(const Manifest& index, const std::vector<Platform>& wanted,
                                         int depth, std::string_view where) {
  // With a limit of 3, depth 2 still passes (2 + 1 = 3) and depth 3 throws.
  if (depth + 1 > kMaxIndexDepth) {
    throw Error(
        fmt::format("image indexes of {} nested deeper than {} levels", where, kMaxIndexDepth));
  }
  return depth == 0 ? SelectChildren(index, wanted) : index.Manifests;
}

std::string KeepOnly(std::string_view text, const std::set<std::string>& keep) {
  jsoncodec::OrderedJson doc = jsoncodec::ParseWhole(text);
  if (!doc.is_object() || !doc.contains("manifests") || !doc["manifests"].is_array()) {
    throw Error("image index has no manifests list");
  }
  jsoncodec::OrderedJson list = jsoncodec::OrderedJson::array();
  for (const jsoncodec::OrderedJson& entry : doc["manifests"]) {
    if (!entry.is_object()) continue;
    const auto digest = entry.find("digest");
    // An entry without a string digest cannot be matched and is dropped.
    if (digest != entry.end() && digest->is_string() && keep.contains(digest->get<std::string>())) {
      list.push_back(entry);
    }
  }
  doc["manifests"] = std::move(list);
  return doc.dump();
}

}  // namespace depotsync::oci
