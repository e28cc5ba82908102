// Verification of the image cache: every cached tag's manifest is read and
// every blob file it names is checked against its digest, each blob once
// however many manifests share it.
#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "errors/error.h"
#include "logsetup/log.h"
#include "mirror/cancel_wrapper.h"
#include "mirror/dispatch.h"
#include "mirror/images/images.h"
#include "mirror/images/shown_bar.h"
#include "oci/index.h"
#include "oci/manifest.h"
#include "registry/cache_files.h"
#include "registry/image.h"
#include "registry/location/location.h"
#include "registry/progress_item.h"
#include "registry/pull.h"
#include "repository/safe_path.h"
#include "repositorypath/filter.h"

namespace depotsync::mirror {

namespace {

const logsetup::Logger logger("depotsync.mirror");

// docker/v2/{base}/{image}/manifests/2/{tag} of every tag but "latest" of the
// base paths of the filter's platform, sorted.
std::vector<std::string> manifestPaths(const Config& cfg, const HostRepoImgs& local) {
  std::vector<std::string> paths;
  for (const auto& [base, images] : local.repoImgs) {
    const std::string base_dir =
        repository::Clean(std::string(registry::location::kCacheDir) + "/" + base);
    if (!repositorypath::MatchRepositoryPath(cfg.PlatformFilter, repositorypath::New(base_dir))) {
      DS_LOG_DEBUG(logger, "skipping {} due to platform filter", base_dir);
      continue;
    }
    for (const auto& [image, tags] : images) {
      const std::string manifest_dir = fmt::format("{}/{}/manifests/2/", base_dir, image);
      for (const std::string& tag : tags) {
        if (tag != "latest") paths.push_back(manifest_dir + tag);
      }
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

struct BlobCheck {
  std::string path;
  std::shared_ptr<progress::Reader> item;
};

// What the verification works on and finds; the maps are filled under `mu`.
struct CacheCheck {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> imgBlobs;  // manifest path -> digests
  std::map<std::string, BlobCheck> blobPaths;                // digest -> its file
  std::vector<std::string> blobs;                            // the digests to check
  std::map<std::string, bool> digestResult;
};

// The blobs of the images an index in the cache leads to, read from the
// cached children beside it (those of the configured platform subset). A
// child missing from the cache is named by its own digest, which has no blob
// file, so the index fails.
std::vector<std::string> indexBlobs(const Config& cfg, const std::string& file,
                                    const oci::Manifest& index) {
  std::vector<oci::Platform> platforms;
  for (const std::string& text : cfg.ImagePlatforms) {
    platforms.push_back(oci::ParsePlatform(text));
  }
  const std::string dir = std::filesystem::path(file).parent_path().string();
  std::vector<std::string> out;
  const std::vector<oci::Manifest> children =
      registry::ChildImages({}, index, platforms, [&](const registry::location::Location& child) {
        try {
          return oci::ParseFile(registry::ManifestFileIn(dir, child.Tag)).Get();
        } catch (const Error& e) {
          DS_LOG_ERROR(logger, "Error: {}", e.what());
          out.push_back(child.Tag);
          return oci::Manifest{};  // names no blob
        }
      });
  for (const oci::Manifest& child : children) {
    if (child.Config.Digest.empty() && child.Layers.empty()) continue;
    for (std::string& digest : child.Blobs()) out.push_back(std::move(digest));
  }
  return out;
}

void readManifests(const context::Context& ctx, const Config& cfg,
                   const std::vector<std::string>& paths, CacheCheck& check) {
  DispatchWork(ctx, cfg.Workers, paths, [&](const std::string& path) {
    DS_LOG_DEBUG(logger, "reading image manifest {}", path);
    const std::string file = repository::SafeJoin(cfg.Output, path);
    const oci::Manifest m = oci::ParseFile(file).Get();
    const std::vector<std::string> digests = m.IsIndex() ? indexBlobs(cfg, file, m) : m.Blobs();
    std::lock_guard lock(check.mu);
    check.imgBlobs[path] = digests;
  });
  ctx.ThrowIfCancelled();
}

// Each digest's file once, with a progress item of its size; a digest whose
// file cannot be examined is left out, and so counts as failed.
void planBlobs(const Config& cfg, progress::Progress& bar, CacheCheck& check) {
  std::set<std::string> seen;
  for (const auto& [path, digests] : check.imgBlobs) {
    for (const std::string& digest : digests) {
      if (!seen.insert(digest).second) continue;
      try {
        const std::string file = registry::location::BlobFile(cfg.Output, digest);
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) throw PathError("stat", file, LastSystemError());
        std::shared_ptr<progress::Reader> item = bar.Reader(nullptr);
        item->WithSize(st.st_size).WithPrefix(digest);
        check.blobPaths.emplace(digest, BlobCheck{file, std::move(item)});
        check.blobs.push_back(digest);
      } catch (const std::exception& e) {
        DS_LOG_ERROR(logger, "Error: {}", e.what());
      }
    }
  }
  std::sort(check.blobs.begin(), check.blobs.end());
}

void checkBlob(const context::Context& ctx, CacheCheck& check, const std::string& digest) {
  const BlobCheck& blob = check.blobPaths.at(digest);
  std::unique_ptr<io::FileReader> file;
  try {
    file = std::make_unique<io::FileReader>(blob.path);
  } catch (const std::exception& e) {
    DS_LOG_ERROR(logger, "Error: {}", e.what());
    return;
  }
  CancelWrapper source(ctx, *file);
  registry::BoundReader bound(blob.item, source);
  const registry::VerifyResult result = registry::VerifyReader(*bound.get(), digest);
  if (!result.matched) {
    DS_LOG_ERROR(logger, "Error: {} for blob {}", DescribeError(result.error), blob.path);
  }
  std::lock_guard lock(check.mu);
  check.digestResult[digest] = result.matched;
}

void checkBlobs(const context::Context& ctx, const Config& cfg, progress::Progress& bar,
                CacheCheck& check) {
  DS_LOG_DEBUG(logger, "starting verification");
  {
    ShownBar shown(bar, cfg.WithoutProgress);
    DispatchWork(ctx, cfg.Workers, check.blobs,
                 [&](const std::string& digest) { checkBlob(ctx, check, digest); });
  }
  // Blobs an interrupt left unchecked must not be reported either way.
  ctx.ThrowIfCancelled();
}

}  // namespace

std::map<std::string, bool> VerifyContainerRepos(const context::Context& ctx, const Mirror& m) {
  const Config& cfg = *m.cfg;
  const std::vector<std::string> paths = manifestPaths(cfg, getLocalImages(m));
  CacheCheck check;
  readManifests(ctx, cfg, paths, check);
  std::unique_ptr<progress::Progress> bar = cfg.NewBar();
  planBlobs(cfg, *bar, check);
  checkBlobs(ctx, cfg, *bar, check);
  std::map<std::string, bool> report;
  for (const std::string& path : paths) {
    const std::vector<std::string>& digests = check.imgBlobs.at(path);
    report[path] = std::all_of(digests.begin(), digests.end(), [&](const std::string& digest) {
      auto it = check.digestResult.find(digest);
      return it != check.digestResult.end() && it->second;
    });
  }
  return report;
}

}  // namespace depotsync::mirror
