#include "mirror/verify_local.h"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "errors/error.h"
#include "io/io.h"
#include "logsetup/log.h"
#include "mirror/cancel_wrapper.h"
#include "mirror/dispatch.h"
#include "repository/safe_path.h"
#include "verify/verify.h"

namespace depotsync::mirror {
namespace {

const logsetup::Logger logger("depotsync.mirror");

// Stops the bar however the verification ends.
struct StopBar {
  progress::Progress& bar;
  ~StopBar() { bar.Stop(); }
};

// The files of one verification by package Path, in list order, each with its bar.
struct VerifyPlan {
  std::map<std::string, repository::PackagePtr> by_path;
  std::map<std::string, std::shared_ptr<progress::Reader>> bars;
  std::vector<std::string> work;

  bool Has(const std::string& key) const { return by_path.count(key) != 0; }
  void Add(LocalRepo& repo, const repository::PackagePtr& file) {
    const std::string key = file->Path();
    by_path.emplace(key, file);
    work.push_back(key);
    std::shared_ptr<progress::Reader> item = repo.bar().Reader(nullptr);
    item->WithSize(file->PackageSize());
    item->WithPrefix(repository::Base(key));
    bars.emplace(key, std::move(item));
  }
};

// A package's files are its own (when it has a path) and its sub-packages'. An
// image package has no file of its own, only its blobs; the versions of one
// image share blobs, so a blob met again is no second listing of its file.
VerifyPlan planVerification(LocalRepo& repo, const repository::PackageList& packages) {
  VerifyPlan plan;
  for (const repository::PackagePtr& pkg : packages) {
    for (const repository::PackagePtr& sub : pkg->SubPackages()) {
      if (!plan.Has(sub->Path())) plan.Add(repo, sub);
    }
    if (pkg->HasSubPackages() && pkg->Path().empty()) continue;
    if (plan.Has(pkg->Path())) {
      DS_LOG_WARNING(logger, "Multiple entries found for package file: {}", pkg->Path());
      continue;
    }
    plan.Add(repo, pkg);
  }
  return plan;
}

// Reads the package's file through `bar` and a cancellation check into the
// digest test; throws the open, read, mismatch ("digest mismatch: ..."),
// "unsupported hash" or cancellation error.
void verifyOne(const LocalRepo& repo, const context::Context& ctx, const repository::Package& pkg,
               progress::Reader& bar) {
  io::FileReader file(repo.FilePath(pkg.Path()));
  CancelWrapper source(ctx, file);
  bar.WithReader(&source);
  try {
    auto [algorithm, digest] = pkg.Hash();
    verify::Reader(bar, algorithm, digest);
  } catch (...) {
    bar.WithReader(nullptr);
    throw;
  }
  bar.WithReader(nullptr);
}

}  // namespace

VerifyFailedError::VerifyFailedError(std::size_t failed_files)
    : ExitStatusError(fmt::format("verification failed for {} file{}", failed_files,
                                  failed_files == 1 ? "" : "s"),
                      kVerifyFailedStatus),
      failed_files_(failed_files) {}

VerifyOutcome Verify(LocalRepo& repo, const context::Context& ctx) {
  repo.ParsePrimary();
  repository::PackageList packages = repo.GetPackages();
  if (repo.cfg().Latest) packages = repository::Latest(packages);

  const VerifyPlan plan = planVerification(repo, packages);
  VerifyOutcome outcome;
  std::mutex mu;
  {
    repo.bar().Start();
    StopBar stop{repo.bar()};
    DispatchWork(ctx, repo.cfg().Workers, plan.work, [&](const std::string& key) {
      bool ok = true;
      try {
        verifyOne(repo, ctx, *plan.by_path.at(key), *plan.bars.at(key));
      } catch (const std::exception& e) {
        DS_LOG_ERROR(logger, "Failed to verify {}: {}", key, e.what());
        ok = false;
      }
      std::lock_guard lock(mu);
      outcome.results[key] = ok;
    });
  }
  if (ctx.Cancelled()) outcome.error = std::make_exception_ptr(CancelledError());
  return outcome;
}

std::size_t CleanupOldPackages(LocalRepo& repo) {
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
  std::size_t removed = 0;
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
    ++removed;
  }
  return removed;
}

}  // namespace depotsync::mirror
