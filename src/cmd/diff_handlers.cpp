/*
 * Turns command options into comparisons and prints the outcome of the upstream one. That handler
 * reads its settings through the registry and works inside RunOnMirror; the metadata handler takes
 * both of its options straight from the command, bypassing the registry, and leaves the rest to
 * diffPaths.
 */
#include "cmd/diff_handlers.h"

#include <memory>

#include "cmd/config_registry.h"
#include "cmd/diff_metadata.h"
#include "cmd/mirror_run.h"
#include "cmd/remote_options.h"
#include "cmd/results.h"
#include "mirror/diff_upstream.h"
#include "mirror/repo_list.h"
#include "mirror/repo_type.h"
#include "repository/safe_path.h"

namespace depotsync::cmd {
namespace {

// Each key is a path of which only the last component is shown. An empty list still prints the
// heading line, so an unchanged repository is reported too.
void printDiff(const std::string& path, const std::vector<std::string>& keys) {
  Results text;
  text.Say("Repository ")
      .Value(path)
      .Say(keys.empty() ? ": no new packages found\n" : ": new packages found\n");
  for (const auto& key : keys) text.Say("New package: ").Value(repository::Base(key)).Say("\n");
  text.Print();
}

}  // namespace

void RunMirrorDiff(Command& cmd, const std::vector<std::string>&) {
  const Registry& reg = Config();
  const std::vector<std::string> repos = reg.GetStringSlice("repo");
  const std::string type = reg.GetString("type");
  auto cfg = std::make_shared<mirror::Config>(processRemoteAccessOptions(cmd));
  cfg->RemoveOld = reg.GetBool("remove-old");
  cfg->Workers = static_cast<int>(reg.GetInt("workers"));
  const mirror::Mirror m{cfg};
  RunOnMirror(cmd, *cfg, {"", kMirrorInterrupted}, [&](const context::Context& ctx) {
    if (!repos.empty()) {
      // The type is mandatory only for named repositories; without names, an empty type is passed
      // on to the listing and to DiffAll.
      if (type.empty()) throw mirror::ErrNoRepositoryType;
      for (const auto& path : repos) printDiff(path, mirror::DiffOne(ctx, m, path, type));
    } else {
      // Only a check that the local mirror can be read and holds repositories of
      // the type: its NoRepositoriesError ends the command.
      mirror::GetLocalRepositoryList(m, type);
      for (const auto& [path, keys] : mirror::DiffAll(ctx, m, type)) printDiff(path, keys);
    }
  });
}

void RunMirrorDiffMetadata(Command& cmd, const std::vector<std::string>&) {
  diffPaths(cmd.Flags().Lookup("path")->StringSlice(),
            cmd.Flags().Lookup("results-path")->String());
}

}  // namespace depotsync::cmd
