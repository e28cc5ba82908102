// The order's container images: which images and tags belong to the order
// (discovery), their replication from the source registry through the image
// cache into a destination registry, the verification of the cache, the sum of
// the images' sizes and the repositories a destination must hold.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "context/context.h"
#include "errors/error.h"
#include "mirror/config.h"
#include "registry/location/location.h"

namespace depotsync::registry {
struct Config;
}  // namespace depotsync::registry

namespace depotsync::downloader {
class Downloader;
}
namespace depotsync::entitlements {
struct Entitlements;
}

namespace depotsync::mirror {

// The images of one registry: base path (namespace) -> image name -> tags in
// the order found.
struct HostRepoImgs {
  std::string hostname;
  std::map<std::string, std::map<std::string, std::vector<std::string>>> repoImgs;
};

// "no matching images found": none of the image names asked for has a reference.
extern const Error ErrNoMatchingImages;
// "destination registry location required": the target repositories of no destination.
extern const Error ErrDestinationRegistryRequired;

// The host of the local image cache in references made from it.
inline constexpr const char* kLocalImageHost = "localhost.localdomain";

// Discovery (images/discovery.cpp).
HostRepoImgs getRemoteImages(const context::Context& ctx, const Mirror& m);
std::map<std::string, std::map<std::string, std::vector<std::string>>> getImagesV2(
    const context::Context& ctx, const Mirror& m);
std::map<std::string, std::map<std::string, std::vector<std::string>>> getImagesV3(
    const context::Context& ctx, const Mirror& m);
// The same for entitlements `e` fetched through `d`: the order files that
// follow go over its connection, and the entitlements are not fetched again.
std::map<std::string, std::map<std::string, std::vector<std::string>>> getImagesV2(
    const context::Context& ctx, const Mirror& m, const downloader::Downloader& d,
    const entitlements::Entitlements& e);
std::map<std::string, std::map<std::string, std::vector<std::string>>> getImagesV3(
    const context::Context& ctx, const Mirror& m, const downloader::Downloader& d,
    const entitlements::Entitlements& e);
HostRepoImgs getLocalImages(const Mirror& m);
// "host/base/name:tag" of every version tag (only the newest with Latest), then
// "latest" after an image's versions; sorted as text.
std::vector<std::string> ListDockerTags(const context::Context& ctx, const Mirror& m);
// The locations to work on: `references` (ListDockerTags when empty), filtered
// by `names` ("no matching images found"), one per name and tag.
std::vector<registry::location::Location> getImageLocations(
    const context::Context& ctx, const Mirror& m, const std::vector<std::string>& references,
    const std::vector<std::string>& names);

// The destination location of a source image: the destination's host, its
// path plus (unless flattened) the source namespace, the source name and tag.
registry::location::Location DestinationLocation(const Config& cfg,
                                                 const registry::location::Location& source);

// The settings of a client of the source registry: its credentials (completed
// from the order by the discovery), the output path and the switches of the
// run; no public key (images/sizes.cpp).
registry::Config sourceRegistryConfig(const Config& cfg);

// The mirroring run (images/mirror_images.cpp).
void MirrorContainerImages(const context::Context& ctx, const Mirror& m,
                           const std::vector<std::string>& references,
                           const std::vector<std::string>& names);

// Verification, sizes, required repositories (images/verify_images.cpp,
// images/sizes.cpp).
std::map<std::string, bool> VerifyContainerRepos(const context::Context& ctx, const Mirror& m);
std::int64_t GetContainerImageSizes(const context::Context& ctx, const Mirror& m,
                                    const std::vector<std::string>& references,
                                    const std::vector<std::string>& names);
std::vector<std::string> ListRequiredContainerRepositories(
    const context::Context& ctx, const Mirror& m, const std::vector<std::string>& references,
    const std::vector<std::string>& names);

}  // namespace depotsync::mirror
