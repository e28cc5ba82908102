// What the order's images take without transferring them: the sum of their
// sizes as the source registry describes them, and the repositories a
// destination registry must hold before they can be pushed there.
#include <map>
#include <set>

#include "bounds/bounds.h"
#include "mirror/images/images.h"
#include "registry/client.h"
#include "repository/safe_path.h"

namespace depotsync::mirror {

const Error ErrDestinationRegistryRequired("destination registry location required");

namespace {

using registry::location::Location;

// The bytes one manifest names: every layer as often as it is listed, and the
// configuration.
std::int64_t manifestSize(const registry::manifest::Manifest& manifest) {
  std::int64_t size = manifest.Config.Size;
  for (const auto& layer : manifest.Layers) size = bounds::AddSizes(size, layer.Size);
  return size;
}

// The two paths joined as one cleaned relative path: "a/b" of "/a//" and "b/";
// "" when nothing is left.
std::string joinNamespace(const std::string& prefix, const std::string& rest) {
  std::string joined = repository::Clean(prefix + "/" + rest);
  joined.erase(0, joined.find_first_not_of('/'));
  return joined == "." ? "" : joined;
}

// The destination repository of `source`: the destination's host, its path
// plus (unless flattened) the source namespace, and the source name.
Location destinationRepository(const Config& cfg, const Location& source) {
  const std::string& dest = cfg.DestinationRegistry;
  const std::size_t slash = dest.find('/');
  Location repo;
  repo.Host = dest.substr(0, slash);
  const std::string prefix = slash == std::string::npos ? "" : dest.substr(slash + 1);
  repo.Namespace = joinNamespace(prefix, cfg.FlattenDirectoryStructure ? "" : source.Namespace);
  repo.Name = source.Name;
  return repo;
}

}  // namespace

registry::Config sourceRegistryConfig(const Config& cfg) {
  registry::Config out;
  out.Username = cfg.SourceRegistryUsername;
  out.Password = cfg.SourceRegistryPassword;
  out.Output = cfg.Output;
  out.RemoveAfterUpload = cfg.RemoveAfterUpload;
  out.Debug = cfg.Debug;
  out.InsecureSkipVerify = cfg.InsecureSkipVerify;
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
    sizes.emplace(text, manifestSize(client->GetManifest(ctx, text)));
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
  for (const Location& loc : locations) {
    if (!seen.insert(loc.Name).second) continue;
    out.push_back(destinationRepository(*m.cfg, loc).String());
  }
  return out;
}

}  // namespace depotsync::mirror
