// Existence tests of the many package files of one repository directory. The
// directory is opened once and each file tested with one fstatat relative to
// it, so the kernel walks only the package's own path, not the mirror root's.
#pragma once

#include <string>

namespace depotsync::mirror {

class PresenceCheck {
 public:
  // `dir` is the repository directory; when it does not exist, no file does.
  // Another failure to open it is thrown as PathError.
  explicit PresenceCheck(std::string dir);
  ~PresenceCheck();
  PresenceCheck(const PresenceCheck&) = delete;
  PresenceCheck& operator=(const PresenceCheck&) = delete;

  // Whether something exists at index path `relative` (through
  // SafeRelativePath, so UnsafePathError for a path leaving the directory),
  // following symbolic links. A failure other than "does not exist" is thrown
  // as PathError naming the whole path.
  bool Exists(const std::string& relative) const;

 private:
  std::string dir_;
  int fd_ = -1;  // -1: the directory does not exist
};

}  // namespace depotsync::mirror
