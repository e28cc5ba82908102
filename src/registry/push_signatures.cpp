// Carrying an image's signatures to the destination after the image itself, so
// that the signing tool and admission controllers verify the mirrored image
// there: each referrer found at the source (its cached manifest and blobs) is
// pushed by digest, and where the destination does not take its subject in
// (no "OCI-Subject" in the answer: a registry without the referrers API) it is
// listed in the destination's referrers tag "sha256-<hex>"; the signing tool's
// tag "sha256-<hex>.sig" is pushed under the same tag.
#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "errors/error.h"
#include "jsoncodec/jsoncodec.h"
#include "progress/progress.h"
#include "registry/auth.h"
#include "registry/cache_files.h"
#include "registry/client.h"
#include "registry/log.h"
#include "registry/referrers.h"

namespace depotsync::registry {

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw PathError("stat", path, LastSystemError());
  return st.st_size;
}

jsoncodec::OrderedJson descriptorJson(const location::Descriptor& d) {
  jsoncodec::OrderedJson item = jsoncodec::OrderedJson::object();
  item["mediaType"] = d.MediaType;
  item["digest"] = d.Digest;
  item["size"] = d.Size;
  if (!d.ArtifactType.empty()) item["artifactType"] = d.ArtifactType;
  return item;
}

}  // namespace

bool Client::pushCachedManifest(const context::Context& ctx, const location::Location& dst,
                                const std::string& manifest_file) {
  const oci::Manifest m = oci::ParseFile(manifest_file).Get();
  CheckSchemaVersion(m);
  for (const oci::Layer& layer : m.Layers) {
    ul(ctx, dst, layer.Digest, location::BlobFile(cfg_.Output, layer.Digest), layer.Size);
  }
  const std::string config_file = location::BlobFile(cfg_.Output, m.Config.Digest);
  ul(ctx, dst, m.Config.Digest, config_file, fileSize(config_file));
  io::FileReader body(manifest_file);
  const std::string url = dst.manifestURL();
  const Response resp = req(ctx, "PUT", url, &body, {{"Content-Type", m.DocumentMediaType()}});
  if (resp.StatusCode != 201) {
    throw Error(fmt::format("failed to upload manifest to {} with {} {}", url, resp.StatusCode,
                            resp.Status));
  }
  DS_LOG_DEBUG(RegistryLogger(), "uploaded signature manifest to {} with hash {}",
               resp.Get("Location"), resp.Get("Docker-Content-Digest"));
  return !resp.Get("OCI-Subject").empty();
}

void Client::pushSignatures(const context::Context& ctx, const location::Location& src,
                            const location::Location& dst, const oci::Manifest& m) {
  const std::pair<std::string, std::string> hash = m.Hash();
  const std::string digest = hash.first + ":" + hash.second;
  // The image's progress item counts the image's own blobs only.
  const context::Context sig_ctx = progress::NewContextReader(ctx, nullptr);
  const std::string manifest_dir = location::CachePath(cfg_.Output, src.manifestPath());
  const std::string referrers_file =
      ManifestFileIn(location::CachePath(cfg_.Output, src.referrerPath()), digest);

  std::vector<location::Descriptor> untracked;  // pushed, but not listed by the destination
  if (exists(referrers_file)) {
    for (const location::Descriptor& d :
         location::ParseIndexManifestFile(referrers_file).Manifests) {
      location::CheckDigest(d.Digest);
      const std::string file = ManifestFileIn(manifest_dir, d.Digest);
      if (!exists(file)) {
        DS_LOG_WARNING(RegistryLogger(), "referrer {} of {} is not in the cache; not pushed",
                       d.Digest, src.String());
        continue;
      }
      const location::Location by_digest{dst.Host, dst.Namespace, dst.Name, d.Digest};
      DS_LOG_DEBUG(RegistryLogger(), "pushing referrer {} of {}", d.Digest, dst.String());
      if (!pushCachedManifest(sig_ctx, by_digest, file)) untracked.push_back(d);
    }
  }
  if (!untracked.empty()) {
    // The destination keeps no referrers itself: they go into the index
    // under the digest's tag, beside any it lists already.
    location::Location tagged = dst;
    tagged.Tag = ReferrersTag(hash);
    const std::string url = tagged.manifestURL();
    jsoncodec::OrderedJson index;
    if (std::optional<std::string> text = getDocument(sig_ctx, url, {{"Accept", kOCIIndexType}})) {
      index = jsoncodec::ParseFirst(*text);
    }
    if (!index.is_object()) index = jsoncodec::ParseFirst(ReferrersIndexText({}));
    if (!index.contains("manifests") || !index["manifests"].is_array()) {
      index["manifests"] = jsoncodec::OrderedJson::array();
    }
    jsoncodec::OrderedJson& listed = index["manifests"];
    bool added = false;
    for (const location::Descriptor& d : untracked) {
      const bool known = std::any_of(listed.begin(), listed.end(), [&](const auto& item) {
        return item.is_object() && item.contains("digest") && item["digest"] == d.Digest;
      });
      if (known) continue;
      listed.push_back(descriptorJson(d));
      added = true;
    }
    if (added) {
      const std::string text = jsoncodec::Encode(index);
      io::StringReader body(text);
      const Response resp = req(sig_ctx, "PUT", url, &body, {{"Content-Type", kOCIIndexType}});
      if (resp.StatusCode != 201) {
        throw Error(fmt::format("failed to upload manifest to {} with {} {}", url, resp.StatusCode,
                                resp.Status));
      }
      DS_LOG_DEBUG(RegistryLogger(), "listed {} referrers of {} under {}", untracked.size(),
                   dst.String(), tagged.Tag);
    }
  }
  const std::string sig_file = ManifestFileIn(manifest_dir, SignatureTag(hash));
  if (exists(sig_file)) {
    const location::Location sig{dst.Host, dst.Namespace, dst.Name, SignatureTag(hash)};
    DS_LOG_DEBUG(RegistryLogger(), "pushing signature tag {}", sig.String());
    pushCachedManifest(sig_ctx, sig, sig_file);
  }
}

}  // namespace depotsync::registry
