/*
 * Chooses the index implementation for a repository type name; the feature flag is consulted just
 * for docker, so a disabled docker type and an unknown type fail with different errors.
 */
#include "mirror/metadata_factory.h"

#include "fflags/fflags.h"
#include "mirror/repo_type.h"
#include "repository/apt/apt.h"
#include "repository/docker/docker.h"
#include "repository/yum/yum.h"

namespace depotsync::mirror {

repository::MetadataPtr emptyIndexFor(const std::string& type) {
  if (type == "yum" || type == "win" || type == "zavmd") return repository::yum::NewMetadata();
  if (type == "apt") return repository::apt::NewMetadata("stable");
  if (type == "docker") {
    if (fflags::Enabled("enable_docker")) return repository::docker::NewMetadata();
    throw RegistryCommandError(type);
  }
  throw InvalidRepositoryTypeError(type);
}

}  // namespace depotsync::mirror
