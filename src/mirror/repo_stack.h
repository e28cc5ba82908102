// An ordered list of upstream repositories in which single packages are looked
// up by name, for the mirror package command.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "context/context.h"
#include "mirror/config.h"
#include "mirror/remote_repo.h"
#include "repositorypath/repositorypath.h"

namespace depotsync::mirror {

class RepoStack {
 public:
  explicit RepoStack(std::vector<std::unique_ptr<RemoteRepo>> repos) : repos_(std::move(repos)) {}

  // Searches the repositories in order and stops at the first that finds the
  // name (downloading it there) or fails; later repositories are not touched.
  // Returns false, without error, when no repository has the name.
  bool MirrorPackage(const context::Context& ctx, const std::string& name);

  const std::vector<std::unique_ptr<RemoteRepo>>& repos() const { return repos_; }

 private:
  std::vector<std::unique_ptr<RemoteRepo>> repos_;
};

// One RemoteRepo per entry, in order, each with the entry's own Path and Type.
// An entry of an unsupported type is skipped with a Warning; any other error is
// thrown.
RepoStack NewRepoStack(const std::shared_ptr<const Config>& cfg,
                       const repositorypath::Slice& paths);

// The repositories named by `paths` (parsed from their text, `type` plays no
// part) or, when none is named, the order's repositories filtered by `type`.
RepoStack getRepoStack(const context::Context& ctx, const Mirror& m, const std::string& type,
                       const std::vector<std::string>& paths);

}  // namespace depotsync::mirror
