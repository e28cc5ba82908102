#include "cmd/image_listing_handlers.h"

#include "cmd/config_registry.h"
#include "cmd/remote_options.h"
#include "cmd/results.h"
#include "mirror/images/images.h"

namespace depotsync::cmd {

void RunListRemoteDockerTags(Command& cmd, const std::vector<std::string>&) {
  // A "latest" from the environment or the configuration file is meant for the
  // package commands; the tag listing takes the option from its command line only.
  const FlagPtr latest = cmd.LookupFlag("latest");
  const bool latest_given = latest && latest->changed() && latest->Bool();
  RunRemote(
      cmd, [latest_given](mirror::Config& cfg) { cfg.Latest = latest_given; },
      [](const context::Context& ctx, const mirror::Mirror& m) {
        Results().Lines(mirror::ListDockerTags(ctx, m)).Print();
      });
}

void RunListTargetDockerRepos(Command& cmd, const std::vector<std::string>&) {
  const Registry& reg = Config();
  RunRemote(
      cmd,
      [&reg](mirror::Config& cfg) {
        cfg.DestinationRegistry = reg.GetString("destination");
        cfg.FlattenDirectoryStructure = reg.GetBool("flatten");
      },
      [](const context::Context& ctx, const mirror::Mirror& m) {
        Results().Lines(mirror::ListRequiredContainerRepositories(ctx, m, {}, {})).Print();
      });
}

}  // namespace depotsync::cmd
