#include "mirror/diff_upstream.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

#include "logsetup/log.h"
#include "mirror/repo_list.h"
#include "mirror/repo_type.h"
#include "transaction/journal/journal.h"

namespace depotsync::mirror {
namespace {

namespace fs = std::filesystem;

const logsetup::Logger logger("depotsync.mirror");

// The outermost directory on the way from `root` down to `dir` that does not
// exist yet (empty when all exist).
fs::path firstMissing(const fs::path& root, const fs::path& dir) {
  fs::path at = root;
  for (const fs::path& element : dir.lexically_relative(root)) {
    at /= element;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(at, ec))) return at;
  }
  return {};
}

// Removes the directories below and at `dir` that are empty once their empty
// subdirectories are gone; a symbolic link or any file keeps its directory.
void removeEmptyDirectories(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) removeEmptyDirectories(entry.path());
  }
  fs::remove(dir, ec);  // refuses a directory that is not empty
}

// Removes the directories a diff created once its scope ends: declared before
// the journal's transaction, it runs after the rollback emptied them.
struct RemoveCreatedDirectories {
  fs::path first;
  ~RemoveCreatedDirectories() {
    if (first.empty()) return;
    try {
      removeEmptyDirectories(first);
    } catch (const std::exception& e) {
      DS_LOG_DEBUG(logger, "directories below {} not removed: {}", first.string(), e.what());
    }
  }
};

std::vector<std::string> keysOf(const RemoteRepo::NeededSet& needed) {
  std::vector<std::string> keys;
  keys.reserve(needed.size());
  for (const auto& [key, pkg] : needed) keys.push_back(key);
  return keys;
}

}  // namespace

RemoteRepo::NeededSet Diff(const context::Context& ctx, RemoteRepo& repo) {
  // The journal creates the directories of what it fetches; those that did not
  // exist before go again with the fetched files.
  const RemoveCreatedDirectories created{firstMissing(repo.dest().root(), repo.dest().Dir())};
  // What priming fetched is only what the comparison needed: committed, it
  // would put a new index beside old detail files. The mirror stays as it was.
  const transaction::journal::Transaction discarded(repo.dest().journal());
  repo.primeMetadata(ctx);
  return repo.neededPackages();
}

std::vector<std::string> DiffOne(const context::Context& ctx, const Mirror& m,
                                 const std::string& path, const std::string& type) {
  DS_LOG_INFO(logger, "Starting diff process");
  DS_LOG_INFO(logger, "Diffing {}", path);
  std::unique_ptr<RemoteRepo> repo = NewRemoteRepo(m.cfg, path, type);
  return keysOf(Diff(ctx, *repo));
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
    result[rp.Path] = keysOf(Diff(ctx, *repo));
  }
  DS_LOG_INFO(logger, "Done");
  return result;
}

}  // namespace depotsync::mirror
