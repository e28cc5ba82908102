/*
 * Picks the kind of mirror run from the arguments and drives it one item at a time in the calling
 * thread. Whole repositories go through RemoteRepo, each built, mirrored and dropped inside its
 * own summarized step after the full list of paths has been announced. Package names go to one
 * repository stack instead, without such steps.
 */
#include "mirror/mirror_runs.h"

#include "errors/error.h"
#include "logsetup/log.h"
#include "mirror/remote_repo.h"
#include "mirror/repo_list.h"
#include "mirror/repo_stack.h"
#include "mirror/repo_type.h"
#include "mirror/run_summary.h"

namespace depotsync::mirror {
namespace {

const logsetup::Logger logger("depotsync.mirror");

}  // namespace

void HandleMirroring(const context::Context& ctx, const std::string& type,
                     const std::vector<std::string>& paths, const std::vector<std::string>& names,
                     const Mirror& m) {
  // Tested before the names branch, so a package search limited to paths needs a type too; names
  // alone do not.
  if (!paths.empty() && type.empty()) throw ErrNoRepositoryType;
  if (!names.empty()) {
    MirrorPackages(ctx, m, type, paths, names);
  } else if (!paths.empty()) {
    ExpectItems(*m.cfg, paths);
    for (const std::string& path : paths) MirrorOne(ctx, m, path, type);
  } else {
    MirrorAll(ctx, m, type);
  }
}

void MirrorOne(const context::Context& ctx, const Mirror& m, const std::string& path,
               const std::string& type) {
  DS_LOG_INFO(logger, "Starting mirror process");
  DS_LOG_INFO(logger, "Mirroring {}", path);
  SummarizedStep(*m.cfg, path, [&] {
    // Mirror commits per repository, so one finished earlier keeps its new state if a later one
    // fails.
    std::unique_ptr<RemoteRepo> repo = NewRemoteRepo(m.cfg, path, type);
    repo->FetchExtrasWithIndex();
    repo->Mirror(ctx);
  });
  DS_LOG_INFO(logger, "Done");
}

void MirrorAll(const context::Context& ctx, const Mirror& m, const std::string& type) {
  const repositorypath::Slice repos = GetRepositoryList(ctx, m, type);
  std::vector<std::string> paths;
  for (const repositorypath::RepositoryPath& rp : repos) paths.push_back(rp.Path);
  ExpectItems(*m.cfg, paths);
  for (std::size_t i = 0; i < repos.size(); ++i) {
    const repositorypath::RepositoryPath& rp = repos[i];
    DS_LOG_INFO(logger, "Mirroring {}/{} {}", i + 1, repos.size(), rp.Path);
    SummarizedStep(*m.cfg, rp.Path, [&] {
      // A null pointer means the repository was skipped, and the loop goes on. The type is the
      // entry's own, since the filter may be empty.
      if (std::unique_ptr<RemoteRepo> repo = NewRemoteRepoOrSkip(m.cfg, rp.Path, rp.Type)) {
        repo->FetchExtrasWithIndex();
        repo->Mirror(ctx);
      }
    });
  }
  DS_LOG_INFO(logger, "Done");
}

void MirrorPackages(const context::Context& ctx, const Mirror& m, const std::string& type,
                    const std::vector<std::string>& paths, const std::vector<std::string>& names) {
  RepoStack stack = getRepoStack(ctx, m, type, paths);
  for (std::size_t i = 0; i < names.size(); ++i) {
    DS_LOG_INFO(logger, "Downloading ({}/{}) {}", i + 1, names.size(), names[i]);
    // A name not found is only logged; the remaining names are still tried.
    if (stack.MirrorPackage(ctx, names[i])) {
      DS_LOG_INFO(logger, "Found {}", names[i]);
    } else {
      DS_LOG_INFO(logger, "Could not find {}", names[i]);
    }
  }
}

}  // namespace depotsync::mirror
