// The comparison of two or more local mirror directories, repository by
// repository, written as one JSON file per pair of consecutive directories
// (the hidden "mirror diff metadata" command).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mirror/local_repo.h"
#include "repository/repository.h"
#include "repositorypath/repositorypath.h"

namespace depotsync::cmd {

// One repository that differs between two mirrors; added and removed map a
// package name to the package's path within the repository.
struct DiffRepos {
  std::string Source;  // the earlier directory, as given
  std::string Dest;    // the later directory, as given
  std::string Name;    // the repository path
  std::map<std::string, std::string> Added;
  std::map<std::string, std::string> Removed;
};

// The content of one results file; "repos" is null when nothing differs.
struct DiffOut {
  std::vector<DiffRepos> Repos;
};

// Compact JSON with a trailing newline: {"repos":[{"source","dest","name",
// "added","removed"}]} with the map keys sorted and <, > and & escaped.
std::string EncodeDiffOut(const DiffOut& out);

// The name of the results file of a pair: "<base of earlier>--<base of later>.json".
// Throws Error when a base name cannot name a file (the root directory).
std::string DiffFileName(const std::string& earlier, const std::string& later);

// Compares every consecutive pair of `paths` and, when `results` is not empty,
// writes one file per pair into that directory (and nowhere else).
// Fewer than two paths: Error "must specify at least two paths".
void diffPaths(const std::vector<std::string>& paths, const std::string& results);

// Every repository of the mirror directory by its repository path.
std::map<std::string, repositorypath::RepositoryPath> getRepoPaths(const std::string& dir);

// The local repository `rp` below the mirror directory `dir`.
std::unique_ptr<mirror::LocalRepo> getLocalRepo(const std::string& dir,
                                                const repositorypath::RepositoryPath& rp);

// The packages of the local index of `rp` below `dir`.
repository::PackageList packagesAt(const std::string& dir,
                                   const repositorypath::RepositoryPath& rp);

// Packages by their full path (root, repository path and package path joined).
using PackagesByPath = std::map<std::string, repository::PackagePtr>;

struct PkgDiff {
  PackagesByPath added;    // later packages whose HashKey the earlier list lacks
  PackagesByPath removed;  // earlier packages whose HashKey the later list lacks
};

// Compares two package lists by content identity (HashKey); the full paths are
// formed with the root and repository path of `local`.
PkgDiff diffPkgs(const mirror::LocalRepo& local, const repository::PackageList& earlier,
                 const repository::PackageList& later);

}  // namespace depotsync::cmd
