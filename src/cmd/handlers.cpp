#include "cmd/handlers.h"

#include "cmd/config_registry.h"
#include "cmd/container_handlers.h"
#include "cmd/diff_handlers.h"
#include "cmd/docs.h"
#include "cmd/errors.h"
#include "cmd/image_listing_handlers.h"
#include "cmd/list_repos_handlers.h"
#include "cmd/registry_handlers.h"
#include "cmd/listing_handlers.h"
#include "cmd/root.h"
#include "cmd/publish_handlers.h"
#include "cmd/verify_handlers.h"

namespace depotsync::cmd {

const std::map<std::string, RunFunc>& HandlerTable() {
  static const std::map<std::string, RunFunc> table = {
      {"", RunRoot},
      {"version", RunVersion},
      {"gendocs", RunGendocs},
      {"list", RunExpectCommand},
      {"list remote", RunExpectCommand},
      {"list remote docker", RunExpectCommand},
      {"list target", RunExpectCommand},
      {"list target docker", RunExpectCommand},
      {"list local", RunExpectCommand},
      {"list remote repos", RunListRemoteRepos},
      {"list remote platforms", RunListRemotePlatforms},
      {"list remote types", RunListRemoteTypes},
      {"list remote docker login", RunListRemoteDockerLogin},
      {"list remote docker login password", RunListRemoteDockerLoginPassword},
      {"list remote docker login registry", RunListRemoteDockerLoginRegistry},
      {"list remote docker login user", RunListRemoteDockerLoginUser},
      {"list remote docker tags", RunListRemoteDockerTags},
      {"list target docker repos", RunListTargetDockerRepos},
      {"list local repos", RunListLocalRepos},
      {"list remote packages", RunListRemotePackages},
      {"list local packages", RunListLocalPackages},
      {"list remote repos size", RunListRemoteReposSize},
      {"list remote cadences", RunListRemoteCadences},
      {"list remote cadences releases", RunListRemoteCadencesReleases},
      {"verify", RunVerify},
      {"publish", RunPublish},
      {"mirror diff", RunMirrorDiff},
      {"mirror diff metadata", RunMirrorDiffMetadata},
      {"mirror", RunMirror},
      {"mirror ccopy", RunMirrorCcopy},
      {"mirror package", RunMirrorPackage},
      {"mirror metadata", RunMirrorMetadata},
      {"mirror registry", RunMirrorRegistry},
      {"mirror registry image", RunMirrorRegistryImage},
      {"verify registry", RunVerifyRegistry},
  };
  return table;
}

void RunRoot(Command& cmd, const std::vector<std::string>&) {
  if (cmd.PersistentFlags().Lookup("version")->Bool()) {
    versionInfo();
    return;
  }
  throw ErrExpectedCommand;
}

void RunVersion(Command&, const std::vector<std::string>&) { versionInfo(); }

void RunGendocs(Command& cmd, const std::vector<std::string>&) {
  GenMarkdownTree(cmd.Root(), "./doc/");
}

void RunExpectCommand(Command&, const std::vector<std::string>&) { throw ErrExpectedCommand; }

}  // namespace depotsync::cmd
