#include "mirror/verify_local.h"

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

}  // namespace

void verifyOne(const LocalRepo& repo, const context::Context& ctx, const repository::Package& pkg,
               progress::Reader& bar) {
  io::FileReader file(repo.FilePath(pkg.Path()));
  cancelWrapper source(ctx, file);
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

VerifyOutcome Verify(LocalRepo& repo, const context::Context& ctx) {
  repo.ParsePrimary();
  repository::PackageList packages = repo.GetPackages();
  if (repo.cfg().Latest) packages = repository::Latest(packages);

  std::map<std::string, repository::PackagePtr> by_path;
  std::map<std::string, std::shared_ptr<progress::Reader>> bars;
  std::vector<std::string> work;
  for (const repository::PackagePtr& pkg : packages) {
    const std::string key = pkg->Path();
    if (by_path.count(key) != 0) {
      DS_LOG_WARNING(logger, "Multiple entries found for package file: {}", key);
      continue;
    }
    by_path.emplace(key, pkg);
    work.push_back(key);
    std::shared_ptr<progress::Reader> item = repo.bar().Reader(nullptr);
    item->WithSize(pkg->PackageSize());
    item->WithPrefix(repository::Base(key));
    bars.emplace(key, std::move(item));
  }

  VerifyOutcome outcome;
  std::mutex mu;
  {
    repo.bar().Start();
    StopBar stop{repo.bar()};
    DispatchWork(ctx, repo.cfg().Workers, work, [&](const std::string& key) {
      bool ok = true;
      try {
        verifyOne(repo, ctx, *by_path.at(key), *bars.at(key));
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

void CleanupOldPackages(LocalRepo& repo) {
  repo.ParsePrimary();
  const repository::PackageList packages = repo.GetPackages();
  std::unordered_set<std::string> keep;
  for (const repository::PackagePtr& pkg : repository::Latest(packages)) {
    keep.insert(pkg->HashKey());
  }
  for (const repository::PackagePtr& pkg : packages) {
    if (keep.count(pkg->HashKey()) != 0 || pkg->Path().empty()) continue;
    const std::string name = repo.FilePath(pkg->Path());
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      throw PathError("lstat", name, LastSystemError());
    }
    DS_LOG_DEBUG(logger, "removing {} due to --remove-old", name);
    if (::unlink(name.c_str()) != 0) throw PathError("remove", name, LastSystemError());
  }
}

}  // namespace depotsync::mirror
