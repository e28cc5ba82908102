// Handlers of the package-repository mirroring commands: mirror, mirror package
// and the hidden mirror metadata.
#include <map>
#include <memory>

#include "cmd/config_registry.h"
#include "cmd/handlers.h"
#include "cmd/mirror_run.h"
#include "cmd/publish_handlers.h"
#include "cmd/remote_options.h"
#include "cmd/run_summary.h"
#include "logsetup/log.h"
#include "mirror/dispatch.h"
#include "mirror/mirror_runs.h"
#include "mirror/remote_repo.h"
#include "mirror/repo_list.h"
#include "mirror/repo_type.h"

namespace depotsync::cmd {
namespace {

const logsetup::Logger logger("depotsync.cmd");

mirror::Mirror mirrorRecord(const Command& cmd, bool without_progress) {
  auto cfg = std::make_shared<mirror::Config>(processRemoteAccessOptions(cmd));
  cfg->RemoveOld = Config().GetBool("remove-old");
  cfg->Workers = static_cast<int>(Config().GetInt("workers"));
  cfg->WithoutProgress = without_progress;
  return mirror::Mirror{cfg};
}

// A repository the user named: skipped with a Warning when of an unsupported type.
void metadataOfNamed(const context::Context& ctx, const mirror::Mirror& m,
                     const std::vector<std::string>& repos, const std::string& type) {
  for (std::size_t i = 0; i < repos.size(); ++i) {
    DS_LOG_DEBUG(logger, "mirroring metadata ({}/{}) {}", i + 1, repos.size(), repos[i]);
    mirror::SummarizedStep(*m.cfg, repos[i], [&] {
      std::unique_ptr<mirror::RemoteRepo> repo = mirror::NewRemoteRepoOrSkip(m.cfg, repos[i], type);
      if (!repo) return;
      repo->FetchExtrasWithIndex();
      repo->MirrorMetadata(ctx);
    });
  }
}

// The order's repositories, in parallel; unsupported types are skipped at Debug.
void metadataOfAll(const context::Context& ctx, const mirror::Mirror& m, const std::string& type) {
  const repositorypath::Slice list = mirror::GetRepositoryList(ctx, m, type);
  std::vector<std::string> paths;
  std::map<std::string, repositorypath::RepositoryPath> by_path;
  for (const auto& rp : list) {
    paths.push_back(rp.Path);
    by_path.emplace(rp.Path, rp);
  }
  DS_LOG_DEBUG(logger, "mirroring metadata for {} repositories", paths.size());
  mirror::ExpectItems(*m.cfg, paths);
  mirror::DispatchWork(ctx, m.cfg->Workers, paths, [&](const std::string& path) {
    const repositorypath::RepositoryPath& rp = by_path.at(path);
    mirror::SummarizedStep(*m.cfg, path, [&] {
      std::unique_ptr<mirror::RemoteRepo> repo;
      try {
        repo = mirror::NewRemoteRepo(m.cfg, path, rp.Type);
      } catch (const mirror::RepositoryTypeError& e) {
        DS_LOG_DEBUG(logger, "skipping {} due to {}", path, e.what());
        if (m.cfg->Summary) m.cfg->Summary->Skipped(path, e.what());
        return;
      }
      repo->MirrorMetadata(ctx);
    });
  });
}

// The package commands count files.
const MirrorRun kPackageRun{"files", kMirrorInterrupted};

void mirrorMetadataCmd(const Command& cmd, const std::string& type,
                       const std::vector<std::string>& repos, const mirror::Mirror& m) {
  // A failure after an interrupt also ends with status 1 (RunInterruptible).
  RunSummarized(*m.cfg, mirror::SummaryKind::kRepositories, [&] {
    RunOnMirror(cmd, *m.cfg, kPackageRun, [&](const context::Context& ctx) {
      if (!repos.empty() && type.empty()) throw mirror::ErrNoRepositoryType;
      if (!repos.empty()) {
        metadataOfNamed(ctx, m, repos, type);
      } else {
        metadataOfAll(ctx, m, type);
      }
    });
  });
}

// One run of the engine (mirror::HandleMirroring) under the run lock and with its
// summary, then, when a target is given and the run succeeded, the publishing.
void mirrorAndPublish(const Command& cmd, const std::string& type,
                      const std::vector<std::string>& repos, const std::vector<std::string>& names,
                      const mirror::Mirror& m, const std::string& publish_target = "") {
  RunSummarized(*m.cfg, mirror::SummaryKind::kRepositories, [&] {
    RunOnMirror(cmd, *m.cfg, kPackageRun, [&](const context::Context& ctx) {
      mirror::HandleMirroring(ctx, type, repos, names, m);
      // Only a run that succeeded is published, under the same lock.
      if (!publish_target.empty()) PublishAfterMirror(ctx, m, publish_target);
    });
  });
}

}  // namespace

void RunMirror(Command& cmd, const std::vector<std::string>&) {
  const std::vector<std::string> repos = Config().GetStringSlice("repo");
  const std::string type = Config().GetString("type");
  mirror::Mirror m = mirrorRecord(cmd, Config().GetBool("no-progress"));
  mirrorAndPublish(cmd, type, repos, {}, m, Config().GetString("publish"));
}

void RunMirrorPackage(Command& cmd, const std::vector<std::string>& args) {
  const std::vector<std::string> repos = Config().GetStringSlice("repo");
  const std::string type = Config().GetString("type");
  mirror::Mirror m = mirrorRecord(cmd, false);
  mirrorAndPublish(cmd, type, repos, args, m);
}

void RunMirrorMetadata(Command& cmd, const std::vector<std::string>&) {
  const std::vector<std::string> repos = Config().GetStringSlice("repo");
  const std::string type = Config().GetString("type");
  mirror::Mirror m = mirrorRecord(cmd, false);
  mirrorMetadataCmd(cmd, type, repos, m);
}

}  // namespace depotsync::cmd
