/*
 * Lists the files of a local repository that are to be uploaded, in the order to upload them.
 * PlanRepository gathers packages, metadata and top-level index files through one helper that
 * drops repeats and files that are not on disk, then sorts by phase. IndexRank both recognises a
 * top-level file and gives its place within the index phase, so the helper and the sort agree on
 * what counts as index.
 */
#include "publish/plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "verify/digest.h"

namespace depotsync::publish {
namespace {

std::string_view Base(std::string_view p) {
  const std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string_view Dir(std::string_view p) {
  const std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
}

// The top-level index files in upload order: a detached signature right after
// the file it signs; InRelease carries its own.
constexpr std::string_view kTopLevelNames[] = {"InRelease", "Release", "Release.gpg", "repomd.xml",
                                               "repomd.xml.asc"};

}  // namespace

int IndexRank(std::string_view relative, std::string_view metadata_path) {
  // Only files in the directory of the metadata file count: with "repodata/repomd.xml",
  // "repodata/repomd.xml.asc" ranks 4, but a "Release" in another directory gets -1.
  if (Dir(relative) != Dir(metadata_path)) return -1;
  const std::string_view base = Base(relative);
  for (std::size_t i = 0; i < std::size(kTopLevelNames); ++i) {
    if (base == kTopLevelNames[i]) return static_cast<int>(i);
  }
  // A metadata file with a name outside the table ranks 5, after all the listed names.
  return relative == metadata_path ? static_cast<int>(std::size(kTopLevelNames)) : -1;
}

RepoPlan PlanRepository(const mirror::LocalRepo& repo) {
  RepoPlan plan;
  plan.repo_path = repo.path();
  const std::string metadata_path = repo.md().MetadataPath();
  std::set<std::string> seen;
  const auto add = [&](const std::string& relative, Phase phase, const std::string& sha256) {
    // The first mention of a path wins, with its phase and digest; later ones, such as the
    // metadata file named again below, are ignored.
    if (!seen.insert(relative).second) return;
    std::string local = repo.FilePath(relative);
    struct stat st {};
    // Callers may name files that do not exist, as the signature loop below does; whatever is not
    // a regular file is left out of the plan.
    if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // A top-level file that the metadata also lists must still go up in the index phase, whatever
    // phase the caller gave.
    if (IndexRank(relative, metadata_path) >= 0) phase = Phase::kIndex;
    plan.files.push_back(
        {relative, std::move(local), phase, static_cast<std::int64_t>(st.st_size), sha256});
  };
  // Any other algorithm yields an empty string, so the plan carries no digest of a wrong kind in
  // its SHA-256 field.
  const auto sha256_of = [](verify::DigestAlgorithm a, const verify::Bytes& v) {
    return a == verify::DigestAlgorithm::kSHA256 ? verify::HexEncode(v) : std::string();
  };
  // A std::function and not `auto`, because the lambda calls itself by name for nested packages.
  const std::function<void(const repository::PackagePtr&)> add_package =
      [&](const repository::PackagePtr& p) {
        const auto [algorithm, digest] = p->Hash();
        add(p->Path(), Phase::kPackages, sha256_of(algorithm, digest));
        if (p->HasSubPackages()) {
          for (const auto& sub : p->SubPackages()) add_package(sub);
        }
      };
  for (const auto& p : repo.GetPackages()) add_package(p);
  for (const auto& f : repo.md().Paths())
    add(f.Path, Phase::kMetadata, sha256_of(f.Hash, f.HashValue));
  for (const auto& f : repo.md().ExtraPaths()) add(f.Path, Phase::kMetadata, "");
  add(metadata_path, Phase::kIndex, "");
  // The signatures beside the top-level file, whether or not the format names
  // them: a client that checks them must find them next to the index.
  const std::string dir(Dir(metadata_path));
  for (std::string_view name : kTopLevelNames) {
    add(dir.empty() ? std::string(name) : dir + "/" + std::string(name), Phase::kIndex, "");
  }
  // The order of the Phase values decides the upload order. Being stable, the sort keeps files of
  // the other phases in the order they were added, while index files follow their rank.
  std::stable_sort(
      plan.files.begin(), plan.files.end(), [&](const PlannedFile& a, const PlannedFile& b) {
        if (a.phase != b.phase) return a.phase < b.phase;
        if (a.phase != Phase::kIndex) return false;
        return IndexRank(a.relative, metadata_path) < IndexRank(b.relative, metadata_path);
      });
  return plan;
}

}  // namespace depotsync::publish
