#include "cmd/diff_handlers.h"

#include <cstdio>
#include <memory>

#include "cmd/config_registry.h"
#include "cmd/diff_metadata.h"
#include "cmd/remote_options.h"
#include "logsetup/log.h"
#include "mirror/context_signals.h"
#include "mirror/diff_upstream.h"
#include "mirror/errors_list.h"
#include "mirror/repo_list.h"
#include "mirror/repo_type.h"
#include "repository/safe_path.h"

namespace depotsync::cmd {
namespace {

const logsetup::Logger logger("depotsync.cmd");

void printDiff(const std::string& path, const std::vector<std::string>& keys) {
  std::string text = "Repository " + path + ": " +
                     (keys.empty() ? "no new packages found" : "new packages found") + "\n";
  for (const auto& key : keys) text += "New package: " + repository::Base(key) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// The local listing only proves that the mirror directory can be read: a
// mirror that holds no repository yet (or none of the type) is readable, and
// then everything upstream is new.
void checkLocalMirror(const mirror::Mirror& m, const std::string& type) {
  try {
    mirror::GetLocalRepositoryList(m, type);
  } catch (const mirror::NoRepositoriesError& e) {
    DS_LOG_DEBUG(logger, "local mirror holds no repositories: {}", e.what());
  }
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
  auto [ctx, cancel] = mirror::GetContext();
  context::CancelOnExit guard{cancel};
  if (!repos.empty()) {
    if (type.empty()) throw mirror::ErrNoRepositoryType;
    for (const auto& path : repos) printDiff(path, mirror::DiffOne(m, path, type));
  } else {
    checkLocalMirror(m, type);
    for (const auto& [path, keys] : mirror::DiffAll(ctx, m, type)) printDiff(path, keys);
  }
  mirror::CheckContext(ctx);
}

void RunMirrorDiffMetadata(Command& cmd, const std::vector<std::string>&) {
  diffPaths(cmd.Flags().Lookup("path")->StringSlice(),
            cmd.Flags().Lookup("results-path")->String());
}

}  // namespace depotsync::cmd
