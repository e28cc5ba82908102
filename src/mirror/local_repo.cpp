/*
 * Ties one repository's index, pending-file journal and progress bar to a directory under the
 * mirror root. The index starts empty and is filled by one of the parse methods, after which the
 * package list and total size can be read. File lookups and the journal's last-committed index
 * names share one path join, which keeps them inside the directory.
 */
#include "mirror/local_repo.h"

#include <sys/stat.h>

#include <exception>

#include "io/io.h"
#include "mirror/metadata_factory.h"
#include "repository/safe_path.h"

namespace depotsync::mirror {

std::string RepositoryDir(const std::string& root, const std::string& path) {
  std::string_view relative = path;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  return repository::SafeJoin(root, relative);
}

// Fields are initialized in the order the class declares them: dir_ needs root_ and path_, and
// journal_ needs dir_.
LocalRepo::LocalRepo(std::shared_ptr<const Config> cfg, std::string root, std::string path,
                     repository::MetadataPtr md, std::unique_ptr<progress::Progress> bar)
    : root_(std::move(root)),
      path_(std::move(path)),
      dir_(RepositoryDir(root_, path_)),
      // A rollback removes the empty directories its files made, never above the repository.
      journal_(transaction::atomic::OpenOptions{}, dir_),
      md_(std::move(md)),
      cfg_(std::move(cfg)),
      bar_(std::move(bar)) {
  // The index files switch last, so a client reading during the commit never
  // meets an index whose files are not there yet.
  std::vector<std::string> index;
  for (const std::string& relative : md_->IndexPaths()) index.push_back(FilePath(relative));
  journal_.CommitLast(std::move(index));
}

void LocalRepo::Parse() { repository::ParseMetadataFile(*md_, dir_); }

void LocalRepo::ParsePrimary() {
  Parse();
  repository::ParsePrimaryFiles(*md_, dir_);
}

void LocalRepo::ParsePrimaryReadFor(const repository::Metadata& upstream,
                                    const std::vector<std::string>& read_here) {
  Parse();
  // With nothing read from the local copy there is nothing to share, so the primaries are parsed
  // here.
  if (!read_here.empty()) {
    std::vector<std::string> listed;
    const auto exists = [this](const repository::File& file) {
      struct stat st {};
      return ::stat(FilePath(file.Path).c_str(), &st) == 0;
    };
    for (const repository::File& file : repository::PrimariesToRead(md_->Paths(), exists)) {
      listed.push_back(file.Path);
    }
    // The comparison is ordered and exact; if it fails, or AdoptPackages returns false, the full
    // parse below runs.
    if (listed == read_here && md_->AdoptPackages(upstream)) return;
  }
  repository::ParsePrimaryFiles(*md_, dir_);
}

repository::PackageList LocalRepo::GetPackages() const { return md_->Packages(); }

std::int64_t LocalRepo::GetSize() const { return repository::TotalSize(md_->Packages()); }

bool LocalRepo::upToDate(const repository::File& file) const {
  return openUpToDate(file) != nullptr;
}

std::unique_ptr<io::FileReader> LocalRepo::openUpToDate(const repository::File& file) const {
  try {
    // The path is joined inside the try, so an unsafe path also ends as null.
    auto in = std::make_unique<io::FileReader>(FilePath(file.Path));
    if (file.UpToDate(*in)) return in;
  } catch (const std::exception&) {
  }
  return nullptr;
}

std::string LocalRepo::FilePath(const std::string& relative) const {
  return repository::SafeJoin(dir_, relative);
}

std::unique_ptr<LocalRepo> NewLocalRepo(std::shared_ptr<const Config> cfg, const std::string& root,
                                        const std::string& path, const std::string& type) {
  repository::MetadataPtr md = emptyIndexFor(type);
  // The bar is made before cfg is moved from, as the order in which call arguments are evaluated
  // is not fixed.
  std::unique_ptr<progress::Progress> bar = cfg->NewBar();
  return std::make_unique<LocalRepo>(std::move(cfg), root, path, std::move(md), std::move(bar));
}

}  // namespace depotsync::mirror
