// The many package files of one repository directory, reached relative to the
// directory opened once: a test or an open then walks only the package's own
// path, not the mirror root's, for each of 100,000 files.
#pragma once

#include <memory>
#include <string>

#include "io/io.h"

namespace depotsync::mirror {

class RepositoryFiles {
 public:
  // `dir` is the repository directory; when it does not exist, no file does.
  // Another failure to open it is thrown as PathError.
  explicit RepositoryFiles(std::string dir);
  ~RepositoryFiles();
  RepositoryFiles(const RepositoryFiles&) = delete;
  RepositoryFiles& operator=(const RepositoryFiles&) = delete;

  // Whether something exists at index path `relative` (through
  // SafeRelativePath, so UnsafePathError for a path leaving the directory),
  // following symbolic links. A failure other than "does not exist" is thrown
  // as PathError naming the whole path.
  bool Exists(const std::string& relative) const;
  // The file at index path `relative` opened for reading; PathError ("open
  // <whole path>: ...") when it cannot be.
  std::unique_ptr<io::FileReader> Open(const std::string& relative) const;

 private:
  std::string dir_;
  int fd_ = -1;  // -1: the directory does not exist
};

}  // namespace depotsync::mirror
