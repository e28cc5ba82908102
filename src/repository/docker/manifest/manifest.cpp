/*
 * Decodes an image manifest from JSON and identifies it by a SHA-256 digest. Parse hands its
 * hasher to the bounded read, so the text needs no second pass for the digest, and decodeManifest
 * then fills the fields. A failure on the way is stored in the result instead of thrown.
 */
#include "repository/docker/manifest/manifest.h"

#include "bounds/bounds.h"
#include "errors/error.h"
#include "repository/docker/manifest/bounded_json.h"
#include "repository/docker/manifest/json_fields.h"
#include "verify/digest.h"

namespace depotsync::repository::docker::manifest {

namespace {

namespace jf = json_fields;

Layer decodeLayer(const jf::json& value, std::string_view what) {
  jf::RequireObject(value, what);
  Layer layer;
  jf::String(value, "digest", layer.Digest);
  jf::String(value, "mediaType", layer.MediaType);
  jf::Int64(value, "size", layer.Size);
  bounds::CheckSize(layer.Size, "size");
  return layer;
}

void decodeManifest(const std::string& text, Manifest& m) {
  CheckJSONValues(text, kMaxManifestValues, "manifest");
  jf::json doc = jf::Decode(text);
  if (doc.is_null()) return;  // a JSON null decodes to an empty manifest
  jf::RequireObject(doc, "manifest");
  jf::String(doc, "artifactType", m.ArtifactType);
  if (const jf::json* config = jf::Object(doc, "config")) m.Config = decodeLayer(*config, "config");
  if (const jf::json* layers = jf::Array(doc, "layers")) {
    for (const jf::json& layer : *layers) {
      if (layer.is_null()) {
        // A null entry still takes a slot, as an empty Layer, so positions match those of the JSON
        // array; Equal compares layers by index.
        m.Layers.emplace_back();
        continue;
      }
      m.Layers.push_back(decodeLayer(layer, "layers"));
    }
  }
  jf::String(doc, "mediaType", m.MediaType);
  jf::Int64(doc, "schemaVersion", m.SchemaVersion);
}

}  // namespace

ParseResult Parse(io::Reader& in) {
  ParseResult result;
  verify::Hasher hasher(verify::DigestAlgorithm::kSHA256);
  try {
    std::string text = ReadBounded(in, kMaxManifestBytes, "manifest", &hasher);
    decodeManifest(text, result.manifest);
  } catch (...) {
    // Fields decoded before the failure stay in the manifest, and the digest is still set below,
    // so callers must look at error first.
    result.error = std::current_exception();
  }
  std::string hex = verify::HexEncode(hasher.Final());
  result.manifest.Digest = "sha256:" + hex;
  result.manifest.hash_ = {"sha256", std::move(hex)};
  return result;
}

ParseResult ParseFile(const std::string& path) {
  io::FileReader file(path);
  return Parse(file);
}

bool Manifest::Equal(const Manifest& other) const {
  // Equal digests settle the matter, but different ones do not: the same manifest written with
  // other whitespace still compares equal through the fields below.
  if (!Digest.empty() && !other.Digest.empty() && Digest == other.Digest) return true;
  if (Config.Digest != other.Config.Digest) return false;
  if (Layers.size() != other.Layers.size()) return false;
  for (std::size_t i = 0; i < Layers.size(); ++i) {
    if (Layers[i].Digest != other.Layers[i].Digest) return false;
  }
  return MediaType == other.MediaType && SchemaVersion == other.SchemaVersion;
}

std::vector<std::string> Manifest::Blobs() const {
  std::vector<std::string> blobs;
  blobs.reserve(Layers.size() + 1);
  for (const Layer& layer : Layers) blobs.push_back(layer.Digest);
  // The config digest comes after the layers, which keep manifest order. Entries without a digest
  // are not filtered out.
  blobs.push_back(Config.Digest);
  return blobs;
}

}  // namespace depotsync::repository::docker::manifest
