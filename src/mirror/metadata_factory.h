// The index format of a repository type.
#pragma once

#include <string>

#include "repository/repository.h"

namespace depotsync::mirror {

// A new, empty index for `type`, compared exactly (case-sensitive): "yum", "win"
// and "zavmd" give a yum index, "apt" an apt index of the suite "stable",
// "docker" an image-list index when the feature flag enable_docker is set.
// Throws RegistryCommandError for "docker" without the flag and
// InvalidRepositoryTypeError for any other type.
repository::MetadataPtr emptyIndexFor(const std::string& type);

}  // namespace depotsync::mirror
