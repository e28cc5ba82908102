// The repositories a local command works on: those named with --repo (neither
// platform nor type applies), or else the local mirror's repositories of --type.
#pragma once

#include <memory>

#include "mirror/config.h"
#include "repositorypath/repositorypath.h"

namespace depotsync::cmd {

// The bare Config of the local commands: the mirror directory and the platform.
std::shared_ptr<mirror::Config> LocalConfig();

// Throws ErrNoRepositoriesFound when there are none.
repositorypath::Slice NamedOrLocalRepositories(const mirror::Mirror& m);

}  // namespace depotsync::cmd
