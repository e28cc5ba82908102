/*
 * Compares mirror directories pair by pair, logs the differences and, on request, stores them as
 * JSON. diffPaths drives the run: getRepoPaths lists the repositories of a directory, diffPair
 * loads the package lists of both sides through packagesAt and compares them with diffPkgs, and
 * EncodeDiffOut and writeResults produce the file. The listing of one directory is carried into
 * the next pair, but package lists are loaded anew for each comparison.
 */
#include "cmd/diff_metadata.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include "errors/error.h"
#include "jsoncodec/jsoncodec.h"
#include "logsetup/log.h"
#include "mirror/config.h"
#include "mirror/repo_list.h"
#include "repository/safe_path.h"

namespace depotsync::cmd {
namespace {

const logsetup::Logger logger("depotsync.cmd");

using OrderedJson = jsoncodec::OrderedJson;

std::shared_ptr<mirror::Config> bareConfig(const std::string& dir) {
  auto cfg = std::make_shared<mirror::Config>();
  cfg->Output = dir;
  return cfg;
}

// The map iterates in sorted order and the JSON object keeps insertion order, which makes the
// output sorted. An empty map becomes {}, not null.
OrderedJson encodeNames(const std::map<std::string, std::string>& names) {
  OrderedJson object = OrderedJson::object();
  for (const auto& [name, path] : names) object[name] = path;
  return object;
}

// Drops the full paths in favour of name and path within the repository. If two packages share a
// name, the one whose full path sorts last remains.
std::map<std::string, std::string> byName(const PackagesByPath& packages) {
  std::map<std::string, std::string> names;
  for (const auto& [full, pkg] : packages) names[pkg->Name()] = pkg->Path();
  return names;
}

// Creates or empties `name` inside `dir` and writes `content`. The name holds no
// separator, and a symbolic link in its place is refused rather than followed.
void writeResults(const std::string& dir, const std::string& name, const std::string& content) {
  const std::string path = dir + "/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw PathError("open", path, LastSystemError());
  std::size_t done = 0;
  while (done < content.size()) {
    // A write may accept only part of the data. With 10000 bytes of which 4096 are taken, the next
    // round starts at offset 4096 with 5904 left.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is saved before close, which may overwrite errno.
      const std::error_code code = LastSystemError();
      ::close(fd);
      throw PathError("write", path, code);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) throw PathError("close", path, LastSystemError());
}

// The differences of one pair of mirror directories, logged as they are found.
DiffOut diffPair(const std::string& first, const std::string& second,
                 const std::map<std::string, repositorypath::RepositoryPath>& earlier,
                 const std::map<std::string, repositorypath::RepositoryPath>& later,
                 bool keep_records) {
  // The walk follows the later directory; a repository present only in the earlier one is not
  // visited.
  DiffOut out;
  for (const auto& [path, rp] : later) {
    // A repository new in the later mirror has nothing to compare with: all of
    // its packages count as added.
    const auto before = earlier.find(path);
    const repository::PackageList earlier_pkgs =
        before == earlier.end() ? repository::PackageList{} : packagesAt(first, before->second);
    const repository::PackageList later_pkgs = packagesAt(second, rp);
    // Rooted at the first directory even for added packages. That root does not show in the
    // results, since the log prints base names and byName keeps only the path within the
    // repository.
    const auto local = getLocalRepo(first, rp);
    PkgDiff diff = diffPkgs(*local, earlier_pkgs, later_pkgs);
    if (diff.added.empty() && diff.removed.empty()) continue;
    const std::string repo_base = repository::Base(path);
    DS_LOG_INFO(logger, "diffing {}:{} -> {}:{}", repository::Base(first), repo_base,
                repository::Base(second), repo_base);
    for (const auto& [full, pkg] : diff.added)
      DS_LOG_INFO(logger, "added {}", repository::Base(full));
    for (const auto& [full, pkg] : diff.removed) {
      DS_LOG_INFO(logger, "removed {}", repository::Base(full));
    }
    // Without a results directory the log is the whole output, so no records are collected.
    if (!keep_records) continue;
    DS_LOG_DEBUG(logger, "generating diff json");
    out.Repos.push_back({first, second, path, byName(diff.added), byName(diff.removed)});
  }
  return out;
}

}  // namespace

std::string EncodeDiffOut(const DiffOut& out) {
  OrderedJson doc = OrderedJson::object();
  if (out.Repos.empty()) {
    doc["repos"] = nullptr;
  } else {
    OrderedJson repos = OrderedJson::array();
    for (const DiffRepos& r : out.Repos) {
      OrderedJson record = OrderedJson::object();
      record["source"] = r.Source;
      record["dest"] = r.Dest;
      record["name"] = r.Name;
      record["added"] = encodeNames(r.Added);
      record["removed"] = encodeNames(r.Removed);
      repos.push_back(std::move(record));
    }
    doc["repos"] = std::move(repos);
  }
  return jsoncodec::Encode(doc) + "\n";
}

// "/srv/may" and "/srv/june" give "may--june.json".
std::string DiffFileName(const std::string& earlier, const std::string& later) {
  std::string name;
  for (const std::string& dir : {earlier, later}) {
    const std::string base = repository::Base(dir);
    // A slash in the name would make the results path point somewhere other than a file directly
    // in the results directory.
    if (base.find('/') != std::string::npos) {
      throw Error("cannot name diff output after directory " + dir);
    }
    name += name.empty() ? base : "--" + base;
  }
  return name + ".json";
}

std::map<std::string, repositorypath::RepositoryPath> getRepoPaths(const std::string& dir) {
  std::map<std::string, repositorypath::RepositoryPath> paths;
  for (auto& rp : mirror::GetLocalRepositoryList(mirror::Mirror{bareConfig(dir)}, "")) {
    // The key is copied first because the same emplace call moves rp, and its path with it.
    std::string key = rp.Path;
    paths.emplace(std::move(key), std::move(rp));
  }
  return paths;
}

std::unique_ptr<mirror::LocalRepo> getLocalRepo(const std::string& dir,
                                                const repositorypath::RepositoryPath& rp) {
  return mirror::NewLocalRepo(bareConfig(dir), dir, rp.Path, rp.Type);
}

// ParsePrimary has to come first: it loads the index whose packages GetPackages returns.
repository::PackageList packagesAt(const std::string& dir,
                                   const repositorypath::RepositoryPath& rp) {
  auto local = getLocalRepo(dir, rp);
  local->ParsePrimary();
  return local->GetPackages();
}

// With earlier keys {A, B} and later keys {B, C}, C is added and A is removed. A package that
// keeps its path but changes its HashKey appears in both maps.
PkgDiff diffPkgs(const mirror::LocalRepo& local, const repository::PackageList& earlier,
                 const repository::PackageList& later) {
  std::set<std::string> earlier_keys, later_keys;
  for (const auto& pkg : earlier) earlier_keys.insert(pkg->HashKey());
  for (const auto& pkg : later) later_keys.insert(pkg->HashKey());
  const auto full_path = [&local](const repository::PackagePtr& pkg) {
    return repository::Clean(local.root() + "/" + local.path() + "/" + pkg->Path());
  };
  PkgDiff diff;
  for (const auto& pkg : later) {
    if (!earlier_keys.contains(pkg->HashKey())) diff.added[full_path(pkg)] = pkg;
  }
  for (const auto& pkg : earlier) {
    if (!later_keys.contains(pkg->HashKey())) diff.removed[full_path(pkg)] = pkg;
  }
  return diff;
}

void diffPaths(const std::vector<std::string>& paths, const std::string& results) {
  if (paths.size() < 2) throw Error("must specify at least two paths");
  auto earlier = getRepoPaths(paths[0]);
  // Three directories a, b, c give the pairs (a, b) and (b, c); writing the bound as i + 1 avoids
  // subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < paths.size(); ++i) {
    const std::string& first = paths[i];
    const std::string& second = paths[i + 1];
    // Formed before the second directory is listed, so a name that cannot be used fails early.
    // Without a results directory no name is needed and that check does not apply.
    const std::string name = results.empty() ? "" : DiffFileName(first, second);
    auto later = getRepoPaths(second);
    const DiffOut out = diffPair(first, second, earlier, later, !results.empty());
    if (!results.empty()) {
      DS_LOG_DEBUG(logger, "writing {} repos to output json", out.Repos.size());
      // Written even when nothing differs, so each completed pair leaves a file.
      writeResults(results, name, EncodeDiffOut(out));
    }
    earlier = std::move(later);
  }
}

}  // namespace depotsync::cmd
