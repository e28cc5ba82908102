// The order's container images: which images and tags belong to the order
// (discovery), their replication from the source registry through the image
// cache into a destination registry, the verification of the cache, the sum of
// the images' sizes and the repositories a destination must hold.
//
// mirror/images: operations of the mirror package on its Mirror, so the
// sources belong to ds_mirror and depotsync::mirror (listed in
// src/mirror/CMakeLists.txt; the folder has no CMakeLists.txt of its own).
// What its files do beyond their own comments:
//  - discovery.cpp: getImagesV2/V3 read all the order's files through one
//    downloader, one connection, the entitlements once; getLocalImages walks
//    the cache, listing links but never entering them, and skips the leftover
//    files of killed runs (mirror/leftovers.h), as the cache walks of push-only
//    and verify registry do; a docker repository whose image_list.json answers
//    404 lists no image.
//  - docker_tags.cpp: ListDockerTags, version tags scanned by hand;
//    getImageLocations sorts by name, tag and then the whole text and drops only
//    references listed twice: one name and tag in several namespaces are
//    several images.
//  - mirror_images.cpp: the destination is checked first (CheckAccess, on a
//    thread of its own while the order's images are found; a failed discovery
//    is reported first and cancels the check), so one that is down or refuses
//    the login ends the run with "cannot use destination registry HOST: ..."
//    before anything is pulled. Phase 1 asks the destination for each tag
//    beside the source, on a thread of its own, compares the two answers once
//    both are in, fetches the children of an index not mirrored yet (sizes,
//    reference counts), compares the destination's index with the source's cut
//    to the platform subset, and counts manifests on a bar of items
//    (Progress::WithItemUnits). Of sources that land on one destination
//    location (one name and tag in several namespaces, flattened) the first is
//    mirrored and the others are skipped with a Warning. The pull gets the
//    digest phase 1 saw, so a tag moved at the source since it was cached is
//    fetched again instead of pushing the stale cached image; a push that finds
//    a cached blob damaged pulls the image again once and pushes it again.
//  - verify_images.cpp: VerifyContainerRepos reads each blob once through the
//    cancellable reader; a cached index is verified through its cached
//    children, a missing child failing it.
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
