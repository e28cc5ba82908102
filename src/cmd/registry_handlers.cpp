/*
 * Turns the options of the container commands into a mirror Config and runs the image operations
 * with it. The two mirror commands share one path: MirrorRegistryConfig extends the result of
 * processRemoteAccessOptions, and mirrorImages runs the transfer inside RunSummarized and
 * RunOnMirror. RunVerifyRegistry starts from LocalConfig instead, so it does not ask for
 * certificates.
 */
#include "cmd/registry_handlers.h"

#include <map>
#include <memory>

#include "cmd/config_registry.h"
#include "cmd/local_repositories.h"
#include "cmd/mirror_run.h"
#include "cmd/remote_options.h"
#include "cmd/run_summary.h"
#include "logsetup/log.h"
#include "mirror/images/images.h"

namespace depotsync::cmd {
namespace {

const logsetup::Logger logger("depotsync.cmd");

// The search goes on at the place of the cut, so text before it is not scanned again. `what` must
// not be empty, or the loop would not end.
void removeAll(std::string& text, std::string_view what) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
}

// The value of an option that only this command's command line sets.
std::string flagOnly(Command& cmd, const std::string& name) {
  // The looked-up flag is used unchecked, so the command must define `name`. That is why "source"
  // is read only for mirror registry.
  return cmd.Flags().Lookup(name)->String();
}

void mirrorImages(const Command& cmd, const std::shared_ptr<mirror::Config>& cfg,
                  const std::vector<std::string>& names) {
  const mirror::Mirror m{cfg};
  // The summary encloses the run, so whatever ends the run happens within it.
  RunSummarized(*cfg, mirror::SummaryKind::kImages, [&] {
    RunOnMirror(cmd, *cfg, {"items", kMirrorInterrupted}, [&](const context::Context& ctx) {
      mirror::MirrorContainerImages(ctx, m, {}, names);
    });
  });
}

}  // namespace

std::string CleanDestination(std::string destination) {
  removeAll(destination, "http://");
  removeAll(destination, "https://");
  return destination;
}

std::shared_ptr<mirror::Config> MirrorRegistryConfig(Command& cmd, bool named_images) {
  const Registry& reg = Config();
  auto cfg = std::make_shared<mirror::Config>(processRemoteAccessOptions(cmd));
  if (named_images) {
    // Overrides the value of "latest" that processRemoteAccessOptions has read.
    cfg->Latest = true;
    cfg->RemoveAfterUpload = reg.GetBool("remove-after-upload");
  } else {
    // remove-old is the deprecated spelling of remove-after-upload here.
    cfg->RemoveAfterUpload = reg.GetBool("remove-after-upload") || reg.GetBool("remove-old");
    cfg->SourceRegistryLocation = flagOnly(cmd, "source");
  }
  cfg->Workers = static_cast<int>(reg.GetInt("workers"));
  cfg->DestinationRegistry = CleanDestination(reg.GetString("destination"));
  cfg->DestinationUsername = reg.GetString("username");
  cfg->DestinationPassword = reg.GetString("password");
  cfg->SourceRegistryUsername = flagOnly(cmd, "source-username");
  cfg->SourceRegistryPassword = flagOnly(cmd, "source-password");
  cfg->FlattenDirectoryStructure = reg.GetBool("flatten");
  cfg->WithoutProgress = reg.GetBool("no-progress");
  cfg->PushOnly = reg.GetBool("push-only");
  cfg->ImagePlatforms = reg.GetStringSlice("image-platform");
  cfg->RequireSignature = reg.GetBool("require-signature");
  // The option is negative and the field positive: without --no-signatures the field is true.
  cfg->PushSignatures = !reg.GetBool("no-signatures");
  return cfg;
}

void RunMirrorRegistry(Command& cmd, const std::vector<std::string>&) {
  mirrorImages(cmd, MirrorRegistryConfig(cmd, false), {});
}

void RunMirrorRegistryImage(Command& cmd, const std::vector<std::string>& args) {
  mirrorImages(cmd, MirrorRegistryConfig(cmd, true), args);
}

void RunVerifyRegistry(Command& cmd, const std::vector<std::string>&) {
  const Registry& reg = Config();
  std::shared_ptr<mirror::Config> cfg = LocalConfig();
  cfg->Workers = static_cast<int>(reg.GetInt("workers"));
  cfg->WithoutProgress = reg.GetBool("no-progress");
  cfg->ImagePlatforms = reg.GetStringSlice("image-platform");
  const mirror::Mirror m{cfg};
  std::map<std::string, bool> report;
  RunOnMirror(cmd, *cfg, {"items", kVerifyInterrupted},
              [&](const context::Context& ctx) { report = mirror::VerifyContainerRepos(ctx, m); });
  // The map yields the manifests sorted by path; an empty report logs nothing.
  for (const auto& [path, verified] : report) {
    DS_LOG_INFO(logger, "Image manifest {}: {}", path, verified ? "verified" : "failed");
  }
}

}  // namespace depotsync::cmd
