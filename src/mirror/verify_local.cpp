#include "mirror/verify_local.h"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "bounds/bounds.h"
#include "errors/error.h"
#include "io/io.h"
#include "logsetup/log.h"
#include "mirror/bar_items.h"
#include "mirror/cancel_wrapper.h"
#include "mirror/dispatch.h"
#include "mirror/images/shown_bar.h"
#include "mirror/repo_files.h"
#include "repository/safe_path.h"
#include "verify/verify.h"

namespace depotsync::mirror {
namespace {

const logsetup::Logger logger("depotsync.mirror");

// Files handed to a worker at once: below ~64 KiB a file costs more in its
// scheduling and bookkeeping than in its bytes, so small files go in groups of
// up to kBatchFiles files or kBatchBytes bytes (a larger file goes alone).
constexpr std::size_t kBatchFiles = 256;
constexpr std::int64_t kBatchBytes = std::int64_t{1} << 20;

// One file to verify: the package and its Path (held by the plan's set).
struct PlannedFile {
  repository::PackagePtr pkg;
  const std::string* path;
};

// The files of one verification in list order, each path once, and the first
// file of every batch (with files.size() at the end).
struct VerifyPlan {
  std::unordered_set<std::string> paths;
  std::vector<PlannedFile> files;
  std::vector<std::size_t> batches;
  std::int64_t total = 0;  // what every file's sized item would have added

  // False, adding nothing, for a path planned before.
  bool Add(const repository::PackagePtr& pkg) {
    auto [at, added] = paths.insert(pkg->Path());
    if (added) files.push_back({pkg, &*at});
    return added;
  }
};

// A package's files are its own (when it has a path) and its sub-packages'. An
// image package has no file of its own, only its blobs; the versions of one
// image share blobs, so a blob met again is no second listing of its file.
VerifyPlan planVerification(const repository::PackageList& packages) {
  VerifyPlan plan;
  for (const repository::PackagePtr& pkg : packages) {
    for (const repository::PackagePtr& sub : pkg->SubPackages()) plan.Add(sub);
    if (pkg->HasSubPackages() && pkg->Path().empty()) continue;
    if (!plan.Add(pkg)) {
      DS_LOG_WARNING(logger, "Multiple entries found for package file: {}", pkg->Path());
    }
  }
  std::int64_t bytes = 0;
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const std::size_t in_batch = plan.batches.empty() ? 0 : i - plan.batches.back();
    if (plan.batches.empty() || in_batch == kBatchFiles || bytes >= kBatchBytes) {
      plan.batches.push_back(i);
      bytes = 0;
    }
    const std::int64_t size = plan.files[i].pkg->PackageSize();
    bytes += std::max<std::int64_t>(size, 0);
    plan.total = bounds::AddSizes(plan.total, size);
  }
  plan.batches.push_back(plan.files.size());
  return plan;
}

// Reads the file through `bar` and a cancellation check into the digest test;
// throws the open, read, mismatch ("digest mismatch: ..."), "unsupported hash"
// or cancellation error.
void verifyOne(const RepositoryFiles& dir, const context::Context& ctx, const PlannedFile& file,
               progress::Reader& bar) {
  const std::unique_ptr<io::FileReader> in = dir.Open(*file.path);
  CancelWrapper source(ctx, *in);
  bar.WithReader(&source);
  try {
    auto [algorithm, digest] = file.pkg->Hash();
    verify::Reader(bar, algorithm, digest);
  } catch (...) {
    bar.WithReader(nullptr);
    throw;
  }
  bar.WithReader(nullptr);
}

// What became of each file of the plan; written by the one worker that has the file.
enum class FileState : std::uint8_t { kNotTried, kMatched, kFailed };

}  // namespace

VerifyFailedError::VerifyFailedError(std::size_t failed_files)
    : ExitStatusError(fmt::format("verification failed for {} file{}", failed_files,
                                  failed_files == 1 ? "" : "s"),
                      kVerifyFailedStatus) {}

VerifyOutcome Verify(LocalRepo& repo, const context::Context& ctx) {
  repo.ParsePrimary();
  repository::PackageList packages = repo.GetPackages();
  if (repo.cfg().Latest) packages = repository::Latest(packages);

  const VerifyPlan plan = planVerification(packages);
  std::vector<FileState> states(plan.files.size(), FileState::kNotTried);
  {
    // The total every file's sized item would have added, in one step.
    repo.bar().IncrementTotalSize(plan.total);
    BarItems<progress::Reader> items(repo.bar(), plan.files.size());
    const RepositoryFiles dir(repo.Dir());
    const ShownBar shown(repo.bar(), repo.cfg().WithoutProgress);
    // A pool takes no new file once the context has ended; sequential work
    // (-1) does not ask, each read then stops on its own.
    const bool pooled = repo.cfg().Workers != -1;
    DispatchWork(ctx, repo.cfg().Workers, plan.batches.size() - 1, [&](std::size_t batch) {
      const auto item = items.Borrow({});
      for (std::size_t i = plan.batches[batch]; i < plan.batches[batch + 1]; ++i) {
        if (pooled && ctx.Cancelled()) return;
        const PlannedFile& file = plan.files[i];
        item->WithPrefix(repository::Base(*file.path));
        states[i] = FileState::kMatched;
        try {
          verifyOne(dir, ctx, file, *item);
        } catch (const std::exception& e) {
          DS_LOG_ERROR(logger, "Failed to verify {}: {}", *file.path, e.what());
          states[i] = FileState::kFailed;
        }
        items.FileDone();
      }
    });
  }
  VerifyOutcome outcome;
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    if (states[i] != FileState::kNotTried) {
      outcome.results[*plan.files[i].path] = states[i] == FileState::kMatched;
    }
  }
  if (ctx.Cancelled()) outcome.error = std::make_exception_ptr(CancelledError());
  return outcome;
}

Removal CleanupOldPackages(LocalRepo& repo) {
  repo.ParsePrimary();
  const repository::PackageList packages = repo.GetPackages();
  std::unordered_set<std::string> keep;
  // An older entry may be listed at the very location of a kept one: that file
  // is the kept package's, whatever the older entry says.
  std::unordered_set<std::string> kept_files;
  for (const repository::PackagePtr& pkg : repository::Latest(packages)) {
    keep.insert(pkg->HashKey());
    if (!pkg->Path().empty()) kept_files.insert(repo.FilePath(pkg->Path()));
  }
  Removal removed;
  for (const repository::PackagePtr& pkg : packages) {
    if (keep.count(pkg->HashKey()) != 0 || pkg->Path().empty()) continue;
    const std::string name = repo.FilePath(pkg->Path());
    if (kept_files.count(name) != 0) {
      DS_LOG_DEBUG(logger, "keeping {}: a newest version is listed at the same path", name);
      continue;
    }
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      throw PathError("lstat", name, LastSystemError());
    }
    DS_LOG_DEBUG(logger, "removing {} due to --remove-old", name);
    if (::unlink(name.c_str()) != 0) throw PathError("remove", name, LastSystemError());
    ++removed.files;
    removed.bytes += static_cast<std::uint64_t>(st.st_size);
  }
  return removed;
}

}  // namespace depotsync::mirror
