// Pulling one tagged image into the cache: its manifest, the blobs it names and,
// through the registry's referrers list, its signature manifests with their
// blobs, each signature checked against the image's digest. Every file is
// streamed socket -> digest check -> progress writer -> atomic file, and a file
// already in the cache is never fetched again.
#include "registry/pull.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <optional>
#include <vector>

#include "bounds/bounds.h"
#include "errors/error.h"
#include "fsutils/fsutils.h"
#include "jsoncodec/bounded.h"
#include "oci/index.h"
#include "progress/progress.h"
#include "progress/tally.h"
#include "registry/auth.h"
#include "registry/cache_files.h"
#include "registry/client.h"
#include "registry/log.h"
#include "registry/progress_item.h"
#include "registry/referrers.h"
#include "registry/request.h"
#include "registry/signature/signature.h"
#include "repository/safe_path.h"
#include "transaction/atomic/file.h"

namespace depotsync::registry {

namespace {

// Without these a distribution registry answers a tag of a schema 2 image with
// a converted schema 1 manifest, refuses OCI manifests and indexes altogether,
// and swaps a Docker manifest list for one of its images.
const Headers kManifestAccept = {{"Accept", oci::kManifestAccept}};

void makeCacheDir(std::string_view what, const std::string& dir) {
  DS_LOG_DEBUG(RegistryLogger(), "creating {} path {}", what, dir);
  fsutils::MakeDirs(dir);
}

// Whether the cached manifest file exists with content other than `expected`
// (a sha256 digest; any other kind cannot be compared and is never stale). A
// cached file that does not parse is stale too.
bool cachedManifestMoved(const std::string& path, std::string_view expected) {
  if (!expected.starts_with("sha256:")) return false;
  if (struct stat st{}; ::stat(path.c_str(), &st) != 0) return false;
  const auto [algorithm, hex] = oci::ParseFile(path).manifest.Hash();
  return expected != algorithm + ":" + hex;
}

// Throws unless the downloaded `file` holds the document that `kind` names: a
// manifest or a referrers index that parses and states its schema version. The
// error names the URL; a document beyond the bounds keeps its LimitError.
void checkDocument(CacheDocument kind, transaction::atomic::File& file, const std::string& url) {
  if (kind == CacheDocument::kBlob) return;
  const bool is_manifest = kind == CacheDocument::kManifest;
  file.Seek(0, io::Whence::kStart);
  std::int64_t schema = 0;
  try {
    if (is_manifest) {
      schema = oci::Parse(file).Get().SchemaVersion;
    } else {
      schema = location::ParseIndexManifest(file, url).SchemaVersion;
    }
  } catch (const bounds::LimitError& e) {
    throw e.InFile(url);
  } catch (const bounds::SizeError& e) {
    throw e.InFile(url);
  } catch (const Error& e) {
    throw Error(fmt::format("invalid {} from {}: {}", is_manifest ? "manifest" : "referrers index",
                            url, e.what()));
  }
  if (schema == 0) {
    throw Error(fmt::format("invalid {} from {}: no schemaVersion",
                            is_manifest ? "manifest" : "referrers index", url));
  }
}

}  // namespace

verify::Writer verifyWriter(io::Writer& destination, std::string_view digest) {
  location::ParsedDigest parsed = location::parseDigest(digest);
  return {destination, parsed.kind, std::move(parsed.bytes)};
}

VerifyResult VerifyReader(io::Reader& reader, std::string_view digest) {
  try {
    location::ParsedDigest parsed = location::parseDigest(digest);
    verify::Reader(reader, parsed.kind, parsed.bytes);
    return {true, nullptr};
  } catch (const std::exception&) {
    return {false, std::current_exception()};
  }
}

void Client::Pull(const context::Context& ctx, std::string_view text,
                  std::string_view expected_digest) {
  const location::Location loc = location::ParseLocation(text);
  RequireTag(loc);
  const context::Context repo_ctx = WithRepository(ctx, loc);
  RepositoryLock lock(*auth_, repo_ctx);
  const std::string manifest_dir = location::CachePath(cfg_.Output, loc.manifestPath());
  makeCacheDir("manifest", manifest_dir);
  const std::string blob_dir = location::CachePath(cfg_.Output, location::Location::blobPath());
  makeCacheDir("blob", blob_dir);
  migrateBlob(location::CachePath(cfg_.Output, loc.oldBlobPath()), blob_dir);
  const std::string manifest_file = ManifestFileIn(manifest_dir, loc.Tag);
  if (cachedManifestMoved(manifest_file, expected_digest)) {
    // The tag was pushed again with other content since it was cached:
    // reusing the cached manifest would mirror the old image run after run.
    DS_LOG_DEBUG(RegistryLogger(), "cached manifest {} is not {}: downloading it again",
                 manifest_file, expected_digest);
    fetch(repo_ctx, loc.manifestURL(), manifest_file, "", kManifestAccept,
          CacheDocument::kManifest);
  }
  const SignatureCheck signatures = pullOne(repo_ctx, loc, {}, manifest_dir, blob_dir);
  reportSignatures(repo_ctx, loc, signatures);
}

oci::Manifest Client::GetManifest(const context::Context& ctx, std::string_view text) {
  return GetManifest(ctx, location::ParseLocation(text));
}

oci::Manifest Client::GetManifest(const context::Context& ctx, const location::Location& loc) {
  DS_LOG_DEBUG(RegistryLogger(), "cache key: {}", loc.cacheKey());
  const context::Context repo_ctx = WithRepository(ctx, loc);
  RepositoryLock lock(*auth_, repo_ctx);
  const std::string url = loc.manifestURL();
  std::optional<jsoncodec::BoundedWriter> body;
  Response resp = detail::RetryingAnswers(*retrier_, repo_ctx, url, [&] {
    body.emplace(oci::kMaxManifestBytes, "manifest");
    return req(repo_ctx, "GET", url, nullptr, kManifestAccept, &*body);
  });
  if (resp.StatusCode != 200) {
    throw Error(
        fmt::format("error downloading content ({}) {}: {}", url, resp.StatusCode, resp.Status));
  }
  io::StringReader in(body->str());
  oci::Manifest m = oci::Parse(in).Get();
  m.Digest = resp.Get("Docker-Content-Digest");
  DS_LOG_DEBUG(RegistryLogger(), "found manifest digest: {}", m.Digest);
  return m;
}

SignatureCheck Client::pullOne(const context::Context& ctx, const location::Location& loc,
                               const std::pair<std::string, std::string>& image_digest,
                               const std::string& manifest_dir, const std::string& blob_dir,
                               int depth, int index_depth) {
  // A manifest reached through a referrers list or an index is named by its
  // digest, which its content must match before it is stored.
  const bool by_digest = depth > 0 || index_depth > 0;
  const std::string manifest_file = ManifestFileIn(manifest_dir, loc.Tag);
  DS_LOG_DEBUG(RegistryLogger(), "downloading manifest {}", manifest_file);
  dl(ctx, loc.manifestURL(), manifest_file, by_digest ? loc.Tag : "", kManifestAccept,
     CacheDocument::kManifest);

  DS_LOG_DEBUG(RegistryLogger(), "parsing manifest file {}", manifest_file);
  oci::Manifest m = oci::ParseFile(manifest_file).Get();
  CheckSchemaVersion(m);

  const std::shared_ptr<progress::Tally> tally = progress::TallyFromContext(ctx);
  const std::vector<std::string> blobs = m.Blobs();
  for (const std::string& digest : blobs) location::CheckDigest(digest);
  // The blobs go side by side, as many at once as the client's transfers allow.
  ForEachSideBySide(
      ctx, slots_.count(), blobs.size(), [&](const context::Context& blob_ctx, std::size_t i) {
        const std::string& digest = blobs[i];
        DS_LOG_DEBUG(RegistryLogger(), "downloading blob {} {}", manifest_file, digest);
        const std::optional<std::int64_t> fetched =
            dl(blob_ctx, loc.blobURL(digest),
               repository::SafeJoin(blob_dir, location::FileName(digest)),
               cfg_.ignoreBlobDigest ? "" : digest);
        if (!tally) return;
        if (fetched) {
          tally->Fetched(static_cast<std::uint64_t>(*fetched));
        } else {
          tally->Reused(1);
        }
      });

  if (m.IsIndex()) pullChildren(ctx, loc, m, manifest_dir, blob_dir, index_depth);

  SignatureCheck own = checkSignature(ctx, loc, m, image_digest, manifest_file, blob_dir);
  SignatureCheck referrers = pullReferrers(ctx, loc, m, manifest_dir, blob_dir, depth);
  return depth == 0 ? referrers : own;
}

void Client::pullChildren(const context::Context& ctx, const location::Location& loc,
                          const oci::Manifest& index, const std::string& manifest_dir,
                          const std::string& blob_dir, int index_depth) {
  const std::vector<oci::Descriptor> children =
      oci::ChildrenToMirror(index, cfg_.Platforms, index_depth, loc.String());
  for (const oci::Descriptor& d : children) {
    location::CheckDigest(d.Digest);
    const location::Location child{loc.Host, loc.Namespace, loc.Name, d.Digest};
    pullOne(ctx, child, {}, manifest_dir, blob_dir, 0, index_depth + 1);
  }
}

std::optional<std::int64_t> Client::dl(const context::Context& ctx, const std::string& url,
                                       const std::string& path, std::string_view digest,
                                       const Headers& extra, CacheDocument kind) {
  // Images pulled side by side share blobs (a common base layer): the second
  // puller of a file waits for the first and then finds it in the cache.
  Claims::Claim claim = downloads_.Acquire(ctx, path);
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0) {
    DS_LOG_DEBUG(RegistryLogger(), "already downloaded {}", path);
    if (auto item = progress::WriterFromContext(ctx)) {
      item->WithSize(-static_cast<std::int64_t>(st.st_size));
    }
    return std::nullopt;
  }
  // Taken after the claim: a holder of a slot never waits for another transfer.
  TransferSlots::Slot slot = slots_.Acquire(ctx);
  return fetch(ctx, url, path, digest, extra, kind);
}

std::int64_t Client::fetch(const context::Context& ctx, const std::string& url,
                           const std::string& path, std::string_view digest, const Headers& extra,
                           CacheDocument kind) {
  std::shared_ptr<progress::Writer> item = progress::WriterFromContext(ctx);
  std::int64_t size = 0;
  // Each attempt writes a new temporary file through a new digest check.
  retrier_->Run(ctx, url, [&] {
    std::shared_ptr<transaction::atomic::File> file = transaction::atomic::Open(path);
    file->ChpermsOnCommit(0644);
    std::exception_ptr error;
    try {
      BoundWriter bound(item, *file);
      io::Writer* w = bound.get() ? static_cast<io::Writer*>(bound.get()) : file.get();
      std::optional<verify::Writer> checked;
      if (!digest.empty()) {
        checked.emplace(verifyWriter(*w, digest));
        w = &*checked;
      }
      get(ctx, url, *w, extra);
      if (checked) checked->Close();
      checkDocument(kind, *file, url);
      size = file->Stat().st_size;
    } catch (...) {
      error = std::current_exception();
      if (item) item->Rewind();  // a retry counts the blob from its first byte again
    }
    file->CommitOrAbandon(error);
  });
  return size;
}

void Client::get(const context::Context& ctx, const std::string& url, io::Writer& w,
                 const Headers& extra) {
  Response resp = req(ctx, "GET", url, nullptr, extra, &w);
  if (resp.StatusCode != 200) {
    throw HTTPError("GET", static_cast<int>(resp.StatusCode), resp.Status, url,
                    resp.Get("Retry-After"));
  }
}

}  // namespace depotsync::registry
