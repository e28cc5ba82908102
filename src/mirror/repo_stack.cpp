/*
 * Turns repository paths, named by the caller or taken from the order, into an ordered stack of
 * RemoteRepo objects and searches it for a package. List order decides which repository supplies a
 * package that several hold.
 */
#include "mirror/repo_stack.h"

#include "logsetup/log.h"
#include "mirror/repo_list.h"
#include "mirror/repo_type.h"
#include "mirror/run_summary.h"

namespace depotsync::mirror {
namespace {

const logsetup::Logger logger("depotsync.mirror");

}  // namespace

bool RepoStack::MirrorPackage(const context::Context& ctx, const std::string& name) {
  for (std::size_t i = 0; i < repos_.size(); ++i) {
    RemoteRepo& repo = *repos_[i];
    DS_LOG_DEBUG(logger, "({}/{}) searching {} for {}", i + 1, repos_.size(), repo.path(), name);
    bool found = false;
    // The step returns its result through the captured `found`; the first hit ends the search,
    // leaving later repositories untouched.
    SummarizedStep(repo.cfg(), repo.path(), [&] { found = repo.MirrorPackage(ctx, name); });
    if (found) return true;
  }
  return false;
}

RepoStack NewRepoStack(const std::shared_ptr<const Config>& cfg,
                       const repositorypath::Slice& paths) {
  std::vector<std::unique_ptr<RemoteRepo>> repos;
  for (const repositorypath::RepositoryPath& rp : paths) {
    // A null result marks a type that is not handled, so the stack can be shorter than `paths`, or
    // empty.
    if (auto repo = NewRemoteRepoOrSkip(cfg, rp.Path, rp.Type)) repos.push_back(std::move(repo));
  }
  return RepoStack(std::move(repos));
}

// Explicit `paths` are used as given: `type`, the platform filter and de-duplication apply only to
// the order's list.
RepoStack getRepoStack(const context::Context& ctx, const Mirror& m, const std::string& type,
                       const std::vector<std::string>& paths) {
  repositorypath::Slice list;
  if (!paths.empty()) {
    for (const std::string& path : paths) list.push_back(repositorypath::New(path));
  } else {
    list = GetRepositoryList(ctx, m, type);
  }
  return NewRepoStack(m.cfg, list);
}

}  // namespace depotsync::mirror
