#include "cmd/image_listing_handlers.h"

#include <cstdio>

#include "cmd/config_registry.h"
#include "cmd/remote_options.h"
#include "mirror/images/images.h"

namespace depotsync::cmd {
namespace {

void PrintLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text.append(line).append("\n");
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

void RunListRemoteDockerTags(Command& cmd, const std::vector<std::string>&) {
  // A "latest" from the environment or the configuration file is meant for the
  // package commands; the tag listing takes the option from its command line only.
  const FlagPtr latest = cmd.LookupFlag("latest");
  const bool latest_given = latest && latest->changed() && latest->Bool();
  RunRemote(
      cmd, [latest_given](mirror::Config& cfg) { cfg.Latest = latest_given; },
      [](const context::Context& ctx, const mirror::Mirror& m) {
        PrintLines(mirror::ListDockerTags(ctx, m));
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
        PrintLines(mirror::ListRequiredContainerRepositories(ctx, m, {}, {}));
      });
}

}  // namespace depotsync::cmd
