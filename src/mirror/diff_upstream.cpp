#include "mirror/diff_upstream.h"

#include <exception>
#include <memory>

#include "logsetup/log.h"
#include "mirror/repo_list.h"
#include "mirror/repo_type.h"

namespace depotsync::mirror {
namespace {

const logsetup::Logger logger("depotsync.mirror");

std::vector<std::string> keysOf(const RemoteRepo::NeededSet& needed) {
  std::vector<std::string> keys;
  keys.reserve(needed.size());
  for (const auto& [key, pkg] : needed) keys.push_back(key);
  return keys;
}

}  // namespace

RemoteRepo::NeededSet Diff(RemoteRepo& repo) {
  RemoteRepo::NeededSet needed;
  std::exception_ptr error;
  try {
    repo.primeMetadata(context::Context::Background());
    needed = repo.diff();
  } catch (...) {
    error = std::current_exception();
  }
  repo.Dest->Journal.CommitOrRollback(error);
  return needed;
}

std::vector<std::string> DiffOne(const Mirror& m, const std::string& path,
                                 const std::string& type) {
  DS_LOG_INFO(logger, "Starting diff process");
  DS_LOG_INFO(logger, "Diffing {}", path);
  std::unique_ptr<RemoteRepo> repo = NewRemoteRepo(m.cfg, path, type);
  return keysOf(Diff(*repo));
}

std::map<std::string, std::vector<std::string>> DiffAll(const context::Context& ctx,
                                                        const Mirror& m, const std::string& type) {
  const repositorypath::Slice repos = GetRepositoryList(ctx, m, type);
  DS_LOG_INFO(logger, "Starting diff process");
  std::map<std::string, std::vector<std::string>> result;
  for (std::size_t i = 0; i < repos.size(); ++i) {
    const repositorypath::RepositoryPath& rp = repos[i];
    DS_LOG_INFO(logger, "Diffing {}/{} {}", i + 1, repos.size(), rp.Path);
    std::unique_ptr<RemoteRepo> repo = NewRemoteRepoOrSkip(m.cfg, rp.Path, rp.Type);
    if (!repo) continue;
    result[rp.Path] = keysOf(Diff(*repo));
  }
  DS_LOG_INFO(logger, "Done");
  return result;
}

}  // namespace depotsync::mirror
