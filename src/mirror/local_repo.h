// One repository directory under the local mirror: its own index, the journal
// of files pending for it, and the bar its verification draws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/io.h"
#include "mirror/config.h"
#include "progress/progress.h"
#include "repository/repository.h"
#include "transaction/journal/journal.h"

namespace depotsync::mirror {

// The directory of repository `path` below the mirror root. The repository path
// comes from the order, so it must stay inside the root: leading slashes are
// dropped and a path that climbs out (or is empty) throws UnsafePathError.
std::string RepositoryDir(const std::string& root, const std::string& path);

class LocalRepo {
 public:
  LocalRepo(std::shared_ptr<const Config> cfg, std::string root, std::string path,
            repository::MetadataPtr md, std::unique_ptr<progress::Progress> bar);
  LocalRepo(const LocalRepo&) = delete;
  LocalRepo& operator=(const LocalRepo&) = delete;

  // ParseMetadataFile of the local index on the repository directory.
  void Parse();
  // Parse, then ParsePrimaryFiles on the repository directory; the first error
  // is thrown.
  void ParsePrimary();
  // ParsePrimary, except that when `read_here` (the primary files that
  // `upstream` has just parsed from this local copy, in that order) is exactly
  // the list of primary files of the local index, their packages are taken from
  // `upstream` instead of being parsed a second time from the same bytes.
  void ParsePrimaryReadFor(const repository::Metadata& upstream,
                           const std::vector<std::string>& read_here);
  // The packages of the local index (call ParsePrimary first).
  repository::PackageList GetPackages() const;
  // The sum of PackageSize over GetPackages.
  std::int64_t GetSize() const;
  // Whether the local copy of `file` exists and matches its size and digest. A
  // file that cannot be opened, or whose path leaves the repository, is not up
  // to date.
  bool upToDate(const repository::File& file) const;
  // The local copy of `file`, rewound to its start, when it is up to date; else
  // null. Reading from it reads exactly the bytes that were checked.
  std::unique_ptr<io::FileReader> openUpToDate(const repository::File& file) const;

  // The final name of index path `relative`: the repository directory joined
  // with it through SafeJoin (throws UnsafePathError for a path that leaves it).
  std::string FilePath(const std::string& relative) const;
  // The mirror root joined with the repository path.
  const std::string& Dir() const { return dir_; }
  const std::string& root() const { return root_; }
  const std::string& path() const { return path_; }
  repository::Metadata& md() const { return *md_; }
  const Config& cfg() const { return *cfg_; }
  progress::Progress& bar() const { return *bar_; }
  // Pending files of this repository; empty at creation.
  transaction::journal::Journal& journal() { return journal_; }

 private:
  std::string root_;
  std::string path_;
  std::string dir_;
  transaction::journal::Journal journal_;
  repository::MetadataPtr md_;
  std::shared_ptr<const Config> cfg_;
  std::unique_ptr<progress::Progress> bar_;
};

// A local repository of `type` at `root`/`path` with a new index (emptyIndexFor's
// errors are thrown: InvalidRepositoryTypeError, RegistryCommandError), an empty
// journal and a new bar (cfg->NewBar). Throws UnsafePathError for a path leaving `root`.
std::unique_ptr<LocalRepo> NewLocalRepo(std::shared_ptr<const Config> cfg, const std::string& root,
                                        const std::string& path, const std::string& type);

}  // namespace depotsync::mirror
