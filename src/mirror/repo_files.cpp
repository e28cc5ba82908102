#include "mirror/repo_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "errors/error.h"
#include "fsutils/fsutils.h"
#include "repository/safe_path.h"

namespace depotsync::mirror {

namespace {

// Below this many tested names a directory is not listed: one test per file
// costs less than reading a large directory.
constexpr std::size_t kListFrom = 16;

enum class Listing { kListed, kMissing, kFailed };

// A d_type value no directory entry has: the name was not listed.
constexpr unsigned char kNotListed = 0xff;

// Reads directory `dir` (relative to `base`) and notes in `types[k]` the type
// (d_type, DT_UNKNOWN where the file system gives none) of the entry named
// `names[k]`, kNotListed when there is none. Only the tested names are kept,
// not the listing.
Listing listDirectory(int base, const std::string& dir, const std::vector<std::string_view>& names,
                      std::vector<unsigned char>& types) {
  std::unordered_map<std::string_view, std::size_t> wanted;
  wanted.reserve(names.size());
  std::vector<std::size_t> first(names.size());  // the first place of each name
  for (std::size_t k = 0; k < names.size(); ++k)
    first[k] = wanted.emplace(names[k], k).first->second;
  types.assign(names.size(), kNotListed);
  const fsutils::DirRead read =
      fsutils::VisitDirEntries(base, dir.c_str(), [&](const char* name, unsigned char type) {
        if (auto it = wanted.find(name); it != wanted.end()) types[it->second] = type;
      });
  if (read == fsutils::DirRead::kOpenFailed && errno == ENOENT) return Listing::kMissing;
  if (read != fsutils::DirRead::kDone) return Listing::kFailed;
  // A name tested twice takes the type noted for its first place.
  for (std::size_t k = 0; k < names.size(); ++k) types[k] = types[first[k]];
  return Listing::kListed;
}

}  // namespace

RepositoryFiles::RepositoryFiles(std::string dir)
    : dir_(std::move(dir)), fd_(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
  if (fd_.get() < 0 && errno != ENOENT) throw PathError("open", dir_, LastSystemError());
}

bool RepositoryFiles::Exists(const std::string& relative) const {
  const std::string path = repository::SafeRelativePath(relative);
  if (fd_.get() < 0) return false;
  struct stat st {};
  if (::fstatat(fd_.get(), path.c_str(), &st, 0) == 0) return true;
  if (errno == ENOENT) return false;
  throw PathError("stat", repository::SafeJoin(dir_, path), LastSystemError());
}

std::vector<bool> RepositoryFiles::ExistAll(const PathBatch& paths) const {
  std::vector<bool> found(paths.size(), false);
  if (fd_.get() < 0) return found;
  auto dirOf = [&](std::size_t i) {
    const std::string_view path = paths[i];
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
  };
  // Stats one path the way Exists does.
  auto test = [&](std::size_t i) {
    const std::string path(paths[i]);
    struct stat st {};
    if (::fstatat(fd_.get(), path.c_str(), &st, 0) == 0) return true;
    if (errno == ENOENT) return false;
    throw PathError("stat", repository::SafeJoin(dir_, path), LastSystemError());
  };
  // The paths by directory, in list order within each: directories are
  // numbered as they come, then the paths are placed by counting.
  std::unordered_map<std::string_view, std::uint32_t> dir_ids;
  std::vector<std::uint32_t> dir_of(paths.size());
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto [it, added] =
        dir_ids.try_emplace(dirOf(i), static_cast<std::uint32_t>(dir_ids.size()));
    if (added) starts.push_back(0);
    dir_of[i] = it->second;
    ++starts[it->second];
  }
  for (std::size_t d = 0, sum = 0; d < starts.size(); ++d) sum += std::exchange(starts[d], sum);
  starts.push_back(paths.size());
  std::vector<std::uint32_t> order(paths.size());
  std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    order[next[dir_of[i]]++] = static_cast<std::uint32_t>(i);
  }
  std::vector<std::string_view> names;
  std::vector<unsigned char> types;
  for (std::size_t d = 0; d + 1 < starts.size(); ++d) {
    const std::size_t begin = starts[d];
    const std::size_t end = starts[d + 1];
    const std::string_view dir = dirOf(order[begin]);
    // The first test also shows that the directory can be searched; when it
    // cannot, or cannot be listed, every file is tested on its own.
    found[order[begin]] = test(order[begin]);
    names.clear();
    for (std::size_t k = begin; k < end; ++k) {
      names.push_back(paths[order[k]].substr(dir == "." ? 0 : dir.size() + 1));
    }
    const Listing listing = names.size() < kListFrom
                                ? Listing::kFailed
                                : listDirectory(fd_.get(), std::string(dir), names, types);
    if (listing == Listing::kMissing) continue;  // nothing below it exists
    for (std::size_t k = 1; k < names.size(); ++k) {
      const std::uint32_t i = order[begin + k];
      // A name too long for the file system is refused by the test, not absent.
      if (listing == Listing::kFailed || names[k].size() > NAME_MAX) {
        found[i] = test(i);
        continue;
      }
      if (types[k] == kNotListed) continue;  // no such name: nothing exists there
      // A symbolic link counts by what it points to; an unknown type is asked.
      found[i] = types[k] == DT_REG || types[k] == DT_DIR ? true : test(i);
    }
  }
  return found;
}

void PathBatch::Reserve(std::size_t count, std::size_t bytes) {
  ends_.reserve(count);
  text_.reserve(bytes);
}

void PathBatch::Add(std::string_view path) {
  text_ += repository::SafeRelativePath(path);
  ends_.push_back(text_.size());
}

std::string_view PathBatch::operator[](std::size_t i) const {
  const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(text_).substr(begin, ends_[i] - begin);
}

std::unique_ptr<io::FileReader> RepositoryFiles::Open(const std::string& relative) const {
  const std::string path = repository::SafeRelativePath(relative);
  std::string whole = repository::SafeJoin(dir_, path);
  if (fd_.get() < 0) return std::make_unique<io::FileReader>(whole);  // fails as it always did
  return std::make_unique<io::FileReader>(fd_.get(), path, std::move(whole));
}

}  // namespace depotsync::mirror
