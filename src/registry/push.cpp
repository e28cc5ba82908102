// Pushing one cached image to a registry: every blob the destination lacks
// (two-step upload: start, then the whole blob in one PUT), then the manifest,
// so the destination never holds a manifest whose blobs are missing.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "errors/error.h"
#include "http/redirect.h"
#include "http/url.h"
#include "oci/index.h"
#include "progress/progress.h"
#include "progress/tally.h"
#include "registry/auth.h"
#include "registry/blob_check.h"
#include "registry/cache_files.h"
#include "registry/client.h"
#include "registry/image.h"
#include "registry/log.h"
#include "registry/progress_item.h"

namespace depotsync::registry {

namespace {

constexpr int kUploadAttempts = 5;
constexpr std::chrono::seconds kUploadRetryWait{1};

std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw PathError("stat", path, LastSystemError());
  return st.st_size;
}

[[noreturn]] void removeCorruptBlob(const std::string& digest, const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw PathError("remove", path, LastSystemError());
  }
  throw CorruptBlobError(digest, path);
}

}  // namespace

void Client::Push(const context::Context& ctx, std::string_view source,
                  std::string_view destination) {
  const location::Location src = location::ParseLocation(source);
  const location::Location dst = location::ParseLocation(destination);
  RequireTag(src);
  const context::Context repo_ctx = WithRepository(ctx, dst);
  RepositoryLock lock(*auth_, repo_ctx);
  migrateBlob(location::CachePath(cfg_.Output, src.oldBlobPath()),
              location::CachePath(cfg_.Output, location::Location::blobPath()));

  const std::string manifest_file = ImageManifestFile(cfg_.Output, src);
  DS_LOG_DEBUG(RegistryLogger(), "parsing manifest file {}", manifest_file);
  const oci::Manifest m = oci::ParseFile(manifest_file).Get();
  CheckSchemaVersion(m);

  if (!m.IsIndex()) {
    pushBlobs(repo_ctx, dst, m, manifest_file);
    io::FileReader body(manifest_file);
    uploadManifest(repo_ctx, dst, body, m.DocumentMediaType());
  } else {
    // The children go first, under their digests, and the index under the tag
    // last: the destination never lists a child it lacks, and it serves the
    // source's bytes, so the same digest.
    const std::set<std::string> pushed = pushChildren(repo_ctx, src, dst, m, 0);
    io::FileReader body(manifest_file);
    std::set<std::string> all;
    for (const oci::Descriptor& d : m.Manifests) all.insert(d.Digest);
    if (pushed == all) {
      uploadManifest(repo_ctx, dst, body, m.DocumentMediaType());
    } else {
      const std::string subset = oci::KeepOnly(io::ReadAll(body), pushed);
      io::StringReader in(subset);
      const auto [algorithm, hex] = oci::Parse(in).Get().Hash();
      std::vector<std::string> platforms;
      for (const oci::Platform& p : cfg_.Platforms) platforms.push_back(oci::PlatformText(p));
      DS_LOG_INFO(RegistryLogger(),
                  "{}: the destination's digest {}:{} differs from the source's {}: its index "
                  "lists only the platforms {} ({} of {} manifests)",
                  dst.String(), algorithm, hex, m.Hash().first + ":" + m.Hash().second,
                  fmt::join(platforms, ", "), pushed.size(), m.Manifests.size());
      uploadManifest(repo_ctx, dst, in, m.DocumentMediaType());
    }
  }
  if (cfg_.PushSignatures) pushSignatures(repo_ctx, src, dst, m);
  if (cfg_.RemoveAfterUpload) removeAfterUpload(src);
}

void Client::pushBlobs(const context::Context& repo_ctx, const location::Location& dst,
                       const oci::Manifest& m, const std::string& manifest_file) {
  // The layers in manifest order, then the configuration, whose size is its
  // file's (only in memory; the manifest file is not changed).
  std::vector<oci::Layer> blobs = m.Layers;
  DS_LOG_DEBUG(RegistryLogger(), "uploading config layer {} {}", manifest_file, m.Config.Digest);
  const std::string config_file = location::BlobFile(cfg_.Output, m.Config.Digest);
  const std::int64_t config_size = fileSize(config_file);
  DS_LOG_DEBUG(RegistryLogger(), "updating size of {} from {} to {}", m.Config.Digest,
               m.Config.Size, config_size);
  blobs.push_back(m.Config);
  blobs.back().Size = config_size;
  const std::size_t config_index = blobs.size() - 1;
  // The blobs go side by side, as many at once as the client's transfers allow.
  ForEachSideBySide(
      repo_ctx, slots_.count(), blobs.size(), [&](const context::Context& blob_ctx, std::size_t i) {
        const oci::Layer& blob = blobs[i];
        if (i != config_index) {
          DS_LOG_DEBUG(RegistryLogger(), "uploading layer {} {} {}", manifest_file, blob.Digest,
                       blob.Size);
        }
        ul(blob_ctx, dst, blob.Digest, location::BlobFile(cfg_.Output, blob.Digest), blob.Size);
      });
}

std::set<std::string> Client::pushChildren(const context::Context& ctx,
                                           const location::Location& src,
                                           const location::Location& dst,
                                           const oci::Manifest& index, int index_depth) {
  const std::vector<oci::Descriptor> children =
      oci::ChildrenToMirror(index, cfg_.Platforms, index_depth, src.String());
  const std::string manifest_dir = location::CachePath(cfg_.Output, src.manifestPath());
  std::set<std::string> pushed;
  for (const oci::Descriptor& d : children) {
    location::CheckDigest(d.Digest);
    const std::string file = ManifestFileIn(manifest_dir, d.Digest);
    DS_LOG_DEBUG(RegistryLogger(), "parsing manifest file {}", file);
    const oci::Manifest child = oci::ParseFile(file).Get();
    CheckSchemaVersion(child);
    const location::Location target{dst.Host, dst.Namespace, dst.Name, d.Digest};
    if (hasManifest(ctx, target)) {
      DS_LOG_DEBUG(RegistryLogger(), "manifest already uploaded {}", target.String());
      std::shared_ptr<progress::Reader> item = progress::ReaderFromContext(ctx);
      if (item && !child.IsIndex()) item->WithSize(-ManifestSize(child));
    } else {
      if (child.IsIndex()) {
        pushChildren(ctx, src, dst, child, index_depth + 1);
      } else {
        pushBlobs(ctx, dst, child, file);
      }
      io::FileReader body(file);
      uploadManifest(ctx, target, body,
                     d.MediaType.empty() ? child.DocumentMediaType() : d.MediaType);
    }
    pushed.insert(d.Digest);
  }
  return pushed;
}

bool Client::hasManifest(const context::Context& ctx, const location::Location& loc) {
  return req(ctx, "HEAD", loc.manifestURL(), nullptr, {{"Accept", oci::kManifestAccept}})
             .StatusCode == 200;
}

void Client::ul(const context::Context& ctx, const location::Location& dst,
                const std::string& digest, const std::string& path, std::int64_t size) {
  std::shared_ptr<progress::Reader> item = progress::ReaderFromContext(ctx);
  const std::string repository = dst.repositoryName();
  // A slot is held for each request, never while waiting for another push.
  const bool present = [&] {
    TransferSlots::Slot slot = slots_.Acquire(ctx);
    return hasLayer(ctx, dst, digest);
  }();
  if (present) DS_LOG_DEBUG(RegistryLogger(), "layer already uploaded {}", digest);
  // Held while this push sends the blob, so that pushes to other repositories
  // of the host wait and mount it instead of sending it too.
  BlobHolders::Found found;
  if (!present) found = holders_.Find(ctx, dst.Host, digest, repository);
  const std::shared_ptr<progress::Tally> tally = progress::TallyFromContext(ctx);
  TransferSlots::Slot slot;
  if (!present) slot = slots_.Acquire(ctx);
  if (present || (found.from && mountLayer(ctx, dst, digest, *found.from))) {
    holders_.Add(dst.Host, digest, repository);
    if (item) item->WithSize(-size);
    // A mount sends the blob to this repository without its bytes.
    if (tally && present) tally->Reused(1);
    if (tally && !present) tally->Pushed(0);
    return;
  }
  io::FileReader file(path);
  BlobDigestCheck checked(file, digest, size);
  BoundReader bound(item, checked);
  io::ReadSeeker* body = bound.get() ? static_cast<io::ReadSeeker*>(bound.get()) : &checked;
  try {
    uploadLayer(ctx, dst, digest, std::to_string(size), body);
  } catch (const CancelledError&) {
    throw;
  } catch (const Error&) {
    // A registry refuses a blob whose bytes do not match its digest: a cached
    // file damaged on disk would fail every push from now on.
    if (checked.Mismatched()) removeCorruptBlob(digest, path);
    throw;
  }
  if (checked.Mismatched()) removeCorruptBlob(digest, path);
  holders_.Add(dst.Host, digest, repository);
  if (tally) tally->Pushed(static_cast<std::uint64_t>(size));
}

// A mount that does not happen is no failure: a registry may start an ordinary
// upload instead (202), refuse it, or challenge it in a way our authentication
// cannot answer. The blob is then uploaded as ever; only cancellation goes on
// at once. A token registry challenges a mount for both repositories at once
// (push here, pull at the source): that token is kept apart, per pair of
// repositories, so the repository's own write token is neither sent with the
// mount (which would be refused as too narrow) nor replaced by it.
bool Client::mountLayer(const context::Context& ctx, const location::Location& dst,
                        const std::string& digest, const std::string& from) {
  const std::string url = http::WithQuery(
      dst.uploadURL("", ""), http::EncodeQuery({{"mount", {digest}}, {"from", {from}}}));
  const context::Context mount_ctx =
      WithRepositoryKey(ctx, dst.cacheKey() + " mounting from " + from);
  std::string why;
  try {
    const Response resp = req(mount_ctx, "POST", url, nullptr, {});
    if (resp.StatusCode == 201) {
      DS_LOG_DEBUG(RegistryLogger(), "mounted {} from {}", digest, from);
      return true;
    }
    // 202: the token was good for a write here; the upload it started is left.
    if (resp.StatusCode == 202) {
      DS_LOG_DEBUG(RegistryLogger(), "mount of {} from {} answered by an upload start; uploading",
                   digest, from);
      return false;
    }
    why = fmt::format("{} {}", resp.StatusCode, resp.Status);
  } catch (const CancelledError&) {
    throw;
  } catch (const Error& e) {
    why = e.what();
  }
  DS_LOG_DEBUG(RegistryLogger(), "mount of {} from {} failed ({}); uploading", digest, from, why);
  return false;
}

bool Client::hasLayer(const context::Context& ctx, const location::Location& loc,
                      const std::string& digest) {
  return req(ctx, "HEAD", loc.blobURL(digest), nullptr, {}).StatusCode == 200;
}

std::string Client::startUpload(const context::Context& ctx, const location::Location& loc) {
  const std::string url = loc.uploadURL("", "");
  Response resp = req(ctx, "POST", url, nullptr, {});
  if (resp.StatusCode != 202) {
    throw Error(
        fmt::format("failed to start upload for \"{}\" {} {}", url, resp.StatusCode, resp.Status));
  }
  const std::string location = resp.Get("Location");
  DS_LOG_DEBUG(RegistryLogger(), "started upload of {} to location {} with uuid {}", url, location,
               resp.Get("Docker-Upload-UUID"));
  std::string upload = http::ResolveURL(url, location);
  // The upload may go to another path or host, as a registry behind a proxy
  // or with a storage host asks, but never down to plain http or to another
  // scheme. Only the registry's own origin gets the credentials (req).
  http::CheckRedirect(url, upload);
  return upload;
}

void Client::uploadLayer(const context::Context& ctx, const location::Location& loc,
                         const std::string& digest, const std::string& size,
                         io::ReadSeeker* reader) {
  for (int attempt = 0; attempt < kUploadAttempts; ++attempt) {
    if (attempt > 0) context::Sleep(ctx, kUploadRetryWait);
    const std::string url = http::AddQuery(startUpload(ctx, loc), "digest", digest);
    if (reader == nullptr) throw Error("layer reader set to nil");
    Response resp = req(ctx, "PUT", url, reader,
                        {{"Content-Length", size}, {"Content-Type", "application/octet-stream"}});
    if (resp.StatusCode == 201) {
      DS_LOG_DEBUG(RegistryLogger(), "uploaded {} to {} with hash {}", digest, resp.Get("Location"),
                   resp.Get("Docker-Content-Digest"));
      return;
    }
    if (resp.StatusCode != 404) {
      throw Error(fmt::format("failed to upload {} to {} with {} {}", digest, url, resp.StatusCode,
                              resp.Status));
    }
    DS_LOG_WARNING(RegistryLogger(),
                   "retrying blob upload of {}/{} due to 404 accessing upload directory, retries "
                   "remaining: {}",
                   loc.String(), digest, kUploadAttempts - 1 - attempt);
  }
  throw Error("blob upload failed, max retries exceded");
}

void Client::uploadManifest(const context::Context& ctx, const location::Location& loc,
                            io::ReadSeeker& reader, const std::string& media_type) {
  const std::string url = loc.manifestURL();
  Response resp = req(ctx, "PUT", url, &reader, {{"Content-Type", media_type}});
  if (resp.StatusCode != 201) {
    throw Error(fmt::format("failed to upload manifest to {} with {} {}", url, resp.StatusCode,
                            resp.Status));
  }
  DS_LOG_DEBUG(RegistryLogger(), "uploaded manifest to {} with hash {}", resp.Get("Location"),
               resp.Get("Docker-Content-Digest"));
}

void Client::removeAfterUpload(const location::Location& source) {
  std::lock_guard lock(removals_);
  if (!read_manifests_) read_manifests_ = std::make_unique<ManifestBlobs>();
  RemoveImageFiles(cfg_.Output, source, *refs_, read_manifests_.get());
}

}  // namespace depotsync::registry
