// What the order's images take without transferring them: the sum of their
// sizes as the source registry describes them, and the repositories a
// destination registry must hold before they can be pushed there.
#include <algorithm>
#include <map>
#include <set>

#include "bounds/bounds.h"
#include "mirror/images/images.h"
#include "oci/index.h"
#include "registry/client.h"
#include "registry/image.h"

namespace depotsync::mirror {

const Error ErrDestinationRegistryRequired("destination registry location required");

using registry::location::Location;

registry::Config sourceRegistryConfig(const Config& cfg) {
  registry::Config out;
  out.Username = cfg.SourceRegistryUsername;
  out.Password = cfg.SourceRegistryPassword;
  out.Output = cfg.Output;
  out.RemoveAfterUpload = cfg.RemoveAfterUpload;
  out.Debug = cfg.Debug;
  out.InsecureSkipVerify = cfg.InsecureSkipVerify;
  out.Retries = cfg.Retries;
  out.StallTimeout = cfg.StallTimeout;
  // The run's workers bound the blob transfers in flight (0 means one, and so
  // does -1, one image after the other).
  out.Parallel = std::max(cfg.Workers, 1);
  for (const std::string& text : cfg.ImagePlatforms) {
    out.Platforms.push_back(oci::ParsePlatform(text));
  }
  return out;
}

std::int64_t GetContainerImageSizes(const context::Context& ctx, const Mirror& m,
                                    const std::vector<std::string>& references,
                                    const std::vector<std::string>& names) {
  const std::vector<Location> locations = getImageLocations(ctx, m, references, names);
  // Made after the discovery, which completes the source credentials from the order.
  const std::unique_ptr<registry::Client> client = registry::New(sourceRegistryConfig(*m.cfg));
  std::map<std::string, std::int64_t> sizes;
  for (const Location& loc : locations) {
    ctx.ThrowIfCancelled();
    const std::string text = loc.String();
    if (sizes.contains(text)) continue;
    registry::Image image;
    image.Manifest = client->GetManifest(ctx, text);
    // An index counts the images it leads to, as many as are mirrored.
    image.Children = registry::ChildImages(
        loc, image.Manifest, client->config().Platforms,
        [&](const Location& child) { return client->GetManifest(ctx, child); });
    sizes.emplace(text, image.Size());
  }
  std::int64_t total = 0;
  for (const auto& [text, size] : sizes) total = bounds::AddSizes(total, size);
  return total;
}

std::vector<std::string> ListRequiredContainerRepositories(
    const context::Context& ctx, const Mirror& m, const std::vector<std::string>& references,
    const std::vector<std::string>& names) {
  const std::vector<Location> locations = getImageLocations(ctx, m, references, names);
  if (m.cfg->DestinationRegistry.empty()) throw ErrDestinationRegistryRequired;
  std::set<std::string> seen;
  std::vector<std::string> out;
  // Once per repository: the tags of an image share one, and so, flattened,
  // do the images of one name in several namespaces.
  for (const Location& loc : locations) {
    Location repo = DestinationLocation(*m.cfg, loc);
    repo.Tag.clear();
    std::string text = repo.String();
    if (seen.insert(text).second) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace depotsync::mirror
