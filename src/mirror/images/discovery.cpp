// Which images and tags belong to the order: from the image lists of its
// "docker" repositories (orders of version "2"), from the deployable units of
// its cadence release (version "3"), or from the local image cache.
#include <sys/stat.h>

#include <string_view>

#include "build_identity.h"
#include "downloader/downloader.h"
#include "fsutils/fsutils.h"
#include "http/url.h"
#include "io/io.h"
#include "logsetup/log.h"
#include "mirror/cadences.h"
#include "mirror/entitlements_ops.h"
#include "mirror/images/images.h"
#include "mirror/leftovers.h"
#include "mirror/repo_list.h"
#include "registry/location/location.h"
#include "repository/docker/docker.h"
#include "repository/docker/imagelist/imagelist.h"
#include "repository/safe_path.h"

namespace depotsync::mirror {
namespace {

const logsetup::Logger logger("depotsync.mirror");

constexpr std::string_view kDockerTagUnit = "docker_tag";
constexpr std::string_view kManifestDir = "manifests/2";

// The request path of a repository's image list. The repository path comes from
// the order, so one that climbs out of the service's tree is refused.
std::string imageListPath(const std::string& repo_path) {
  return "/" + repository::SafeRelativePath(repo_path + "/" + repository::docker::kImageListPath);
}

// Adds `tag` under the image unless it is listed there already.
void addTagOnce(std::vector<std::string>& tags, const std::string& tag) {
  for (const std::string& known : tags) {
    if (known == tag) return;
  }
  tags.push_back(tag);
}

// The image directory ("ns/img") of an entry whose parent is `parent_rel`
// (relative to the cache root), when that parent is a tag directory; else "".
std::string imageDirOf(std::string_view parent_rel) {
  if (parent_rel == kManifestDir) return "";
  const std::string suffix = "/" + std::string(kManifestDir);
  if (!parent_rel.ends_with(suffix)) return "";
  return std::string(parent_rel.substr(0, parent_rel.size() - suffix.size()));
}

// Depth-first in lexical order. A symbolic link is an entry like any other but
// is never entered, so the walk stays inside the cache.
void walkCache(const std::string& dir, const std::string& rel, HostRepoImgs& found) {
  const std::string image_dir = imageDirOf(rel);
  const std::size_t slash = image_dir.rfind('/');
  const std::string base = slash == std::string::npos ? "" : image_dir.substr(0, slash);
  const std::string image = image_dir.substr(slash + 1);
  for (const std::string& name : fsutils::ReadDirNames(dir)) {
    std::string child = dir;
    child.append("/").append(name);
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0) throw PathError("lstat", child, LastSystemError());
    if (!image.empty()) {
      // The temporary file of a killed pull is no tag.
      if (isCacheLeftover(dir, name, st, true)) {
        DS_LOG_DEBUG(logger, "ignoring unfinished temporary file {}", child);
        continue;
      }
      found.repoImgs[base][image].push_back(name);
    }
    if (!S_ISDIR(st.st_mode)) continue;
    std::string child_rel = rel;
    if (!child_rel.empty()) child_rel += '/';
    child_rel += name;
    walkCache(child, child_rel, found);
  }
}

}  // namespace

HostRepoImgs getRemoteImages(const context::Context& ctx, const Mirror& m) {
  // One connection to the delivery service for all the order's files.
  const downloader::Downloader& d = runDownloader(*m.cfg);
  const entitlements::Entitlements e = parseEntitlementsFile(ctx, m, d);
  HostRepoImgs out;
  if (e.Version == "2") {
    out.repoImgs = getImagesV2(ctx, m, d, e);
    out.hostname = http::ParseURL(m.cfg->Baseurl).host;
  } else if (e.Version == "3") {
    out.repoImgs = getImagesV3(ctx, m, d, e);
    out.hostname = e.Registry.Location;
  }
  if (!m.cfg->SourceRegistryLocation.empty()) out.hostname = m.cfg->SourceRegistryLocation;
  // The delivery service does not serve images itself; the maker's registry does.
  if (out.hostname == build::kDeliveryHost) out.hostname = build::kRegistryHost;
  return out;
}

std::map<std::string, std::map<std::string, std::vector<std::string>>> getImagesV2(
    const context::Context& ctx, const Mirror& m) {
  const downloader::Downloader& d = runDownloader(*m.cfg);
  return getImagesV2(ctx, m, d, parseEntitlementsFile(ctx, m, d));
}

std::map<std::string, std::map<std::string, std::vector<std::string>>> getImagesV2(
    const context::Context& ctx, const Mirror& m, const downloader::Downloader& d,
    const entitlements::Entitlements& e) {
  std::map<std::string, std::map<std::string, std::vector<std::string>>> out;
  for (const repositorypath::RepositoryPath& rp : GetRepositoryList(ctx, m, "", d, e)) {
    if (rp.Type != "docker") continue;
    DS_LOG_DEBUG(logger, "parsing repository {}", rp.Path);
    const std::string path = imageListPath(rp.Path);
    DS_LOG_DEBUG(logger, "fetching {}", path);
    std::string body;
    try {
      body = fetchOrderFile(ctx, d, path);
    } catch (const downloader::DownloadError& e) {
      // A repository that lists no image has no list to serve.
      if (e.StatusCode != 404) throw;
      DS_LOG_DEBUG(logger, "no image list in {}: no images", rp.Path);
      continue;
    }
    io::StringReader reader(body);
    const auto list = repository::docker::imagelist::Parse(reader);
    auto& images = out[repository::Base(rp.Path)];
    for (const auto& image : list.Images) {
      std::vector<std::string> tags;
      for (const auto& manifest : image.Manifests) {
        tags.insert(tags.end(), manifest.Tags.begin(), manifest.Tags.end());
      }
      images[image.Name] = std::move(tags);
    }
  }
  return out;
}

std::map<std::string, std::map<std::string, std::vector<std::string>>> getImagesV3(
    const context::Context& ctx, const Mirror& m) {
  const downloader::Downloader& d = runDownloader(*m.cfg);
  return getImagesV3(ctx, m, d, parseEntitlementsFile(ctx, m, d));
}

std::map<std::string, std::map<std::string, std::vector<std::string>>> getImagesV3(
    const context::Context& ctx, const Mirror& m, const downloader::Downloader& d,
    const entitlements::Entitlements& e) {
  const cadencedata::MCData mc = fetchMCFile(ctx, m, d, e.MasterCadence);
  const std::vector<cadencedata::CadData> cads = fetchCadFiles(ctx, m, d, mc);
  std::map<std::string, std::map<std::string, std::vector<std::string>>> out;
  for (const cadencedata::LODData& lod : fetchLODFiles(ctx, m, d, cads)) {
    for (const cadencedata::DeployableUnits& du : lod.DU) {
      DS_LOG_DEBUG(logger, "found du {} {}", du.UnitName, du.UnitType);
      if (du.UnitType != kDockerTagUnit) continue;
      const repositorypath::RepositoryPath rp = repositorypath::New(du.UnitRef);
      if (!repositorypath::MatchRepositoryPath(m.cfg->PlatformFilter, rp)) {
        DS_LOG_DEBUG(logger, "skipping {} {} due to platform filter", du.UnitName, du.UnitType);
        continue;
      }
      addTagOnce(out[du.UnitPath][du.UnitName], du.UnitTag);
    }
  }
  return out;
}

HostRepoImgs getLocalImages(const Mirror& m) {
  HostRepoImgs out;
  out.hostname = kLocalImageHost;
  const std::string root = registry::location::CacheRoot(m.cfg->Output);
  // The root itself may be a link the user set up; only what lies below it is not followed.
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) throw PathError("stat", root, LastSystemError());
  if (S_ISDIR(st.st_mode)) walkCache(root, "", out);
  return out;
}

}  // namespace depotsync::mirror
