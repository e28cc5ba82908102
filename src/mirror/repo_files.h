// The many package files of one repository directory, reached relative to the
// directory opened once: a test or an open then walks only the package's own
// path, not the mirror root's, for each of 100,000 files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fsutils/fsutils.h"
#include "io/io.h"

namespace depotsync::mirror {

// Index paths to test together, kept cleaned in one block of text (a 100,000
// package list takes a few megabytes, not one string each).
class PathBatch {
 public:
  // Room for `count` paths of about `bytes` bytes in all; untouched room costs
  // address space, not memory.
  void Reserve(std::size_t count, std::size_t bytes);
  // Adds `path` cleaned; UnsafePathError for a path that leaves the directory.
  void Add(std::string_view path);
  std::size_t size() const { return ends_.size(); }
  std::string_view operator[](std::size_t i) const;

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

class RepositoryFiles {
 public:
  // `dir` is the repository directory; when it does not exist, no file does.
  // Another failure to open it is thrown as PathError.
  explicit RepositoryFiles(std::string dir);

  // Whether something exists at index path `relative` (through
  // SafeRelativePath, so UnsafePathError for a path leaving the directory),
  // following symbolic links. A failure other than "does not exist" is thrown
  // as PathError naming the whole path.
  bool Exists(const std::string& relative) const;
  // Exists for each of `paths`, in order, with the same answers; the first
  // failure found is thrown as Exists throws it. A directory that holds many of
  // the paths is listed once instead of testing each of its files: the no-op
  // run of a 100,000-package repository then costs a few directory reads, not
  // 100,000 path walks.
  std::vector<bool> ExistAll(const PathBatch& paths) const;
  // The file at index path `relative` opened for reading; PathError ("open
  // <whole path>: ...") when it cannot be.
  std::unique_ptr<io::FileReader> Open(const std::string& relative) const;

 private:
  std::string dir_;
  fsutils::UniqueFd fd_;  // -1: the directory does not exist
};

}  // namespace depotsync::mirror
