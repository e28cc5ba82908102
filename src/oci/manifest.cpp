/*
 * Decodes an image manifest or index while hashing its bytes, and answers questions about the
 * result. Parse reads the bounded text and has decodeManifest fill the Manifest through
 * decodeLayer and decodeDescriptor; a failure travels in ParseResult instead of being thrown.
 * ParseFile does the same for a path and lets NamingFile put that path into the error.
 * DocumentMediaType and Blobs both build on IsIndex.
 */
#include "oci/manifest.h"

#include <fmt/core.h>

#include "bounds/bounds.h"
#include "errors/error.h"
#include "errors/escape.h"
#include "jsoncodec/bounded.h"
#include "jsoncodec/jsoncodec.h"
#include "verify/digest.h"

namespace depotsync::oci {

namespace {

using jsoncodec::DecodeObject;
using jsoncodec::Into;
using jsoncodec::OrderedJson;

void decodeLayer(const OrderedJson& value, std::string_view what, Layer& layer) {
  DecodeObject(
      value, what,
      {Into("digest", layer.Digest), Into("mediaType", layer.MediaType), Into("size", layer.Size)});
  // Checked after decoding, since the field holds the document's value only from then on.
  bounds::CheckSize(layer.Size, "size");
}

void decodeDescriptor(const OrderedJson& value, Descriptor& d) {
  DecodeObject(value, "manifests",
               {Into("digest", d.Digest),
                Into("mediaType", d.MediaType),
                Into("size", d.Size),
                {"platform",
                 [&d](const OrderedJson& v) {
                   // Set even when the platform object names no field: SelectChildren keeps an
                   // entry without a platform for every subset, so the two cases must stay
                   // distinct.
                   d.HasPlatform = true;
                   DecodeObject(
                       v, "platform",
                       {Into("os", d.platform.OS), Into("architecture", d.platform.Architecture),
                        Into("variant", d.platform.Variant)});
                 }},
                {"annotations", [&d](const OrderedJson& v) {
                   if (!v.is_object()) jsoncodec::TypeMismatch(v, "annotations", "object");
                   for (const auto& [key, item] : v.items()) {
                     // A value of another type is skipped and does not fail the document.
                     if (item.is_string()) d.Annotations[key] = item.get<std::string>();
                   }
                 }}});
  bounds::CheckSize(d.Size, "size");
}

void decodeManifest(const std::string& text, Manifest& m) {
  // Runs on the raw text, before ParseFirst builds a tree whose memory grows with the number of
  // values.
  jsoncodec::CheckJSONValues(text, kMaxManifestValues, "manifest");
  DecodeObject(jsoncodec::ParseFirst(text), "manifest",
               {Into("artifactType", m.ArtifactType),
                {"config", [&m](const OrderedJson& v) { decodeLayer(v, "config", m.Config); }},
                jsoncodec::IntoList<Layer>(
                    "layers", m.Layers,
                    [](const OrderedJson& v, Layer& layer) { decodeLayer(v, "layers", layer); }),
                jsoncodec::IntoList<Descriptor>(
                    "manifests", m.Manifests,
                    [](const OrderedJson& v, Descriptor& d) { decodeDescriptor(v, d); }),
                Into("mediaType", m.MediaType),
                Into("schemaVersion", m.SchemaVersion)});
}

}  // namespace

ParseResult Parse(io::Reader& in) {
  ParseResult result;
  verify::Hasher hasher(verify::DigestAlgorithm::kSHA256);
  try {
    std::string text = jsoncodec::ReadBounded(in, kMaxManifestBytes, "manifest", &hasher);
    decodeManifest(text, result.manifest);
  } catch (...) {
    // Holding the error lets the digest below be computed for a document that does not decode. If
    // reading itself failed, the digest covers only the bytes hashed until then.
    result.error = std::current_exception();
  }
  std::string hex = verify::HexEncode(hasher.Final());
  // `hex` is copied here and moved from in the next statement; in the other order Digest could
  // lose its hex part.
  result.manifest.Digest = "sha256:" + hex;
  result.manifest.hash_ = {"sha256", std::move(hex)};
  return result;
}

ParseResult ParseFile(const std::string& path) {
  io::FileReader file(path);
  ParseResult result = Parse(file);
  // NamingFile rethrows its argument, and rethrowing a null exception_ptr is undefined, hence the
  // test.
  if (result.error) result.error = NamingFile(path, result.error);
  return result;
}

std::exception_ptr NamingFile(const std::string& path, const std::exception_ptr& error) {
  try {
    // Rethrowing recovers the type behind the pointer. Handlers are tried in order, so the two
    // bounds errors come before std::exception, which would turn them into a plain Error.
    std::rethrow_exception(error);
  } catch (const bounds::LimitError& e) {
    return std::make_exception_ptr(e.InFile(path));
  } catch (const bounds::SizeError& e) {
    return std::make_exception_ptr(e.InFile(path));
  } catch (const std::exception& e) {
    return std::make_exception_ptr(
        Error(fmt::format("error parsing manifest {}: {}", QuoteText(path), e.what())));
  } catch (...) {
    return std::current_exception();
  }
}

bool Manifest::Equal(const Manifest& other) const {
  // Equal digests settle the matter, but different ones do not: the same image serialized with
  // other whitespace has another digest and is still compared field by field.
  if (!Digest.empty() && !other.Digest.empty() && Digest == other.Digest) return true;
  if (Config.Digest != other.Config.Digest) return false;
  // Equal lengths are also what keeps the index into `other` in range below.
  if (Layers.size() != other.Layers.size()) return false;
  for (std::size_t i = 0; i < Layers.size(); ++i) {
    if (Layers[i].Digest != other.Layers[i].Digest) return false;
  }
  // Two indexes name no configuration and no layer: their children tell.
  if (Manifests.size() != other.Manifests.size()) return false;
  for (std::size_t i = 0; i < Manifests.size(); ++i) {
    if (Manifests[i].Digest != other.Manifests[i].Digest) return false;
  }
  // Compared as written: a manifest that omits its media type differs from one that states it.
  return MediaType == other.MediaType && SchemaVersion == other.SchemaVersion;
}

bool Manifest::IsIndex() const {
  if (!MediaType.empty()) return MediaType == kOCIIndexType || MediaType == kDockerListType;
  // Both conditions are needed: without a media type, an empty document or an empty manifests list
  // counts as an image, not as an index.
  return !Manifests.empty() && Config.Digest.empty();
}

std::string Manifest::DocumentMediaType() const {
  if (!MediaType.empty()) return MediaType;
  // An index without a media type is reported as OCI, whichever kind it came from.
  if (IsIndex()) return kOCIIndexType;
  return Config.MediaType == kDockerConfigType ? kDockerManifestType : kOCIManifestType;
}

std::vector<std::string> Manifest::Blobs() const {
  std::vector<std::string> blobs;
  if (IsIndex()) return blobs;
  // One more than the layers, for the configuration: two layers give three entries. A layer listed
  // twice appears twice.
  blobs.reserve(Layers.size() + 1);
  for (const Layer& layer : Layers) blobs.push_back(layer.Digest);
  blobs.push_back(Config.Digest);
  return blobs;
}

}  // namespace depotsync::oci
