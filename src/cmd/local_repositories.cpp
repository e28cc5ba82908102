/*
 * Settles what a local command works on: a config built from the registry options alone, and the
 * repositories taken either from the command line or from a scan of the mirror.
 */
#include "cmd/local_repositories.h"

#include <string>
#include <vector>

#include "cmd/config_registry.h"
#include "cmd/errors.h"
#include "cmd/expand_env.h"
#include "mirror/repo_list.h"

namespace depotsync::cmd {

std::shared_ptr<mirror::Config> LocalConfig() {
  const Registry& reg = Config();
  auto cfg = std::make_shared<mirror::Config>();
  // Environment variables are expanded in the path only, not in the platform filter.
  cfg->Output = ExpandEnv(reg.GetString("path"));
  cfg->PlatformFilter = repositorypath::NewFilter(reg.GetString("platform"));
  return cfg;
}

repositorypath::Slice NamedOrLocalRepositories(const mirror::Mirror& m) {
  const Registry& reg = Config();
  repositorypath::Slice repos;
  const std::vector<std::string> named = reg.GetStringSlice("repo");
  if (named.empty()) {
    repos = mirror::GetLocalRepositoryList(m, reg.GetString("type"));
  } else {
    // Named paths are only parsed; the mirror is not searched for them here.
    for (const auto& path : named) repos.push_back(repositorypath::New(path));
  }
  if (repos.empty()) throw ErrNoRepositoriesFound;
  return repos;
}

}  // namespace depotsync::cmd
