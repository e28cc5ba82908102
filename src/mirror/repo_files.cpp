#include "mirror/repo_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "errors/error.h"
#include "repository/safe_path.h"

namespace depotsync::mirror {

RepositoryFiles::RepositoryFiles(std::string dir) : dir_(std::move(dir)) {
  fd_ = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0 && errno != ENOENT) throw PathError("open", dir_, LastSystemError());
}

RepositoryFiles::~RepositoryFiles() {
  if (fd_ >= 0) ::close(fd_);
}

bool RepositoryFiles::Exists(const std::string& relative) const {
  const std::string path = repository::SafeRelativePath(relative);
  if (fd_ < 0) return false;
  struct stat st {};
  if (::fstatat(fd_, path.c_str(), &st, 0) == 0) return true;
  if (errno == ENOENT) return false;
  throw PathError("stat", repository::SafeJoin(dir_, path), LastSystemError());
}

std::unique_ptr<io::FileReader> RepositoryFiles::Open(const std::string& relative) const {
  const std::string path = repository::SafeRelativePath(relative);
  std::string whole = repository::SafeJoin(dir_, path);
  if (fd_ < 0) return std::make_unique<io::FileReader>(whole);  // fails as it always did
  return std::make_unique<io::FileReader>(fd_, path, std::move(whole));
}

}  // namespace depotsync::mirror
