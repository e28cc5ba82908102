#include "mirror/remote_repo.h"

#include <exception>
#include <map>
#include <set>
#include <vector>

#include "downloader/downloader.h"
#include "errors/error.h"
#include "io/io.h"
#include "logsetup/log.h"
#include "mirror/dispatch.h"
#include "mirror/entitlements_ops.h"
#include "mirror/metadata_factory.h"
#include "mirror/repo_type.h"
#include "repository/safe_path.h"

namespace depotsync::mirror {
namespace {

const logsetup::Logger logger("depotsync.mirror");

constexpr mode_t kFileMode = 0644;

// Adds `path` to the fetch list once: two workers fetching the same final name
// would share one pending file.
bool addOnce(std::vector<std::string>& list, std::set<std::string>& seen, const std::string& path) {
  if (!seen.insert(path).second) return false;
  list.push_back(path);
  return true;
}

}  // namespace

RemoteRepo::RemoteRepo(downloader::Downloader client, repository::MetadataPtr md, std::string path,
                       std::string repo_type, std::unique_ptr<LocalRepo> dest,
                       std::shared_ptr<const Config> cfg)
    : client_(std::move(client)),
      md_(std::move(md)),
      path_(std::move(path)),
      repoType_(std::move(repo_type)),
      Dest(std::move(dest)),
      cfg_(std::move(cfg)) {}

std::string RemoteRepo::RemotePath(const std::string& relative) const {
  return repository::Clean(path_ + "/" + repository::SafeRelativePath(relative));
}

std::shared_ptr<transaction::atomic::File> RemoteRepo::download(const context::Context& ctx,
                                                                const std::string& relative) {
  const std::string final_name = Dest->FilePath(relative);
  const std::string remote = RemotePath(relative);
  try {
    return Dest->Journal.OpenTemp(final_name);
  } catch (const PathError& e) {
    if (!e.NotExist()) throw;
  }
  DS_LOG_DEBUG(logger, "Downloading {}", relative);
  std::shared_ptr<transaction::atomic::File> file = Dest->Journal.Create(final_name);
  try {
    client_.GetContext(ctx, remote, *file);
    file->Seek(0, io::Whence::kStart);
    file->Chperms(kFileMode);
  } catch (...) {
    file->Abandon();
    throw;
  }
  return file;
}

void RemoteRepo::GetRepoMD() {
  try {
    auto file = download(context::Context::Background(), md_->MetadataPath());
    md_->Parse(*file);
  } catch (...) {
    Dest->Journal.Rollback();
    throw;
  }
}

void RemoteRepo::primeMetadata(const context::Context& ctx) {
  if (mdPrimed_) {
    DS_LOG_DEBUG(logger, "metadata already primed, skipping");
    return;
  }
  try {
    prime(ctx);
  } catch (...) {
    Dest->Journal.Rollback();
    throw;
  }
  mdPrimed_ = true;
}

void RemoteRepo::prime(const context::Context& ctx) {
  GetRepoMD();
  fetchPrimaries(ctx);
  try {
    Dest->ParsePrimary();
  } catch (const std::exception& e) {
    // A local copy that does not exist yet, or cannot be read, has no packages.
    DS_LOG_DEBUG(logger, "local index of {} not read: {}", path_, e.what());
  }
}

void RemoteRepo::fetchPrimaries(const context::Context& ctx) {
  std::vector<std::string> fetch;
  std::set<std::string> seen;
  std::map<std::string, repository::File> records;
  for (const repository::File& file : md_->Paths()) {
    if (!file.Primary) continue;
    if (std::unique_ptr<io::FileReader> in = Dest->openUpToDate(file)) {
      DS_LOG_DEBUG(logger, "File {} is up to date", file.Path);
      md_->ParsePrimary(file, *in);
    } else if (addOnce(fetch, seen, file.Path)) {
      records.emplace(file.Path, file);
    }
  }
  DS_LOG_DEBUG(logger, "fetching {} metadata files", fetch.size());
  DispatchWork(ctx, cfg_->Workers, fetch, [&](const std::string& path) {
    std::shared_ptr<transaction::atomic::File> fetched;
    try {
      fetched = download(ctx, path);
    } catch (const std::exception& e) {
      DS_LOG_ERROR(logger, "error downloading {}: {}", path, e.what());
      throw;
    }
    md_->ParsePrimary(records.at(path), *fetched);
  });
  // Items the pool left because of an interrupt: the index is incomplete.
  ctx.ThrowIfCancelled();
}

void RemoteRepo::mirrorMetadata(const context::Context& ctx) {
  try {
    std::vector<std::string> fetch;
    std::set<std::string> seen;
    for (const repository::File& file : md_->Paths()) {
      if (file.Primary) continue;
      if (Dest->upToDate(file)) {
        DS_LOG_DEBUG(logger, "File {} is up to date", file.Path);
      } else {
        addOnce(fetch, seen, file.Path);
      }
    }
    DS_LOG_DEBUG(logger, "fetching {} metadata files", fetch.size());
    DispatchWork(ctx, cfg_->Workers, fetch, [&](const std::string& path) {
      try {
        download(ctx, path);
      } catch (const std::exception& e) {
        DS_LOG_ERROR(logger, "error downloading {}: {}", path, e.what());
        throw;
      }
    });
    ctx.ThrowIfCancelled();
    fetchExtras(ctx);
  } catch (...) {
    Dest->Journal.Rollback();
    throw;
  }
}

void RemoteRepo::fetchExtras(const context::Context& ctx) {
  for (const repository::File& file : md_->ExtraPaths()) {
    DS_LOG_DEBUG(logger, "Attempting to download extra file {}", file.Path);
    try {
      download(ctx, file.Path);
    } catch (const downloader::DownloadError& e) {
      if (e.StatusCode != 404) throw;
      DS_LOG_DEBUG(logger, "did not find {}", file.Path);
    }
  }
}

void RemoteRepo::MirrorMetadata(const context::Context& ctx) {
  std::exception_ptr error;
  try {
    primeMetadata(ctx);
    mirrorMetadata(ctx);
  } catch (...) {
    error = std::current_exception();
  }
  Dest->Journal.CommitOrRollback(error);
}

void RemoteRepo::forgetPrimed() {
  Dest->Journal.Rollback();
  if (!mdPrimed_) return;
  // The pending top-level file is gone: a later operation must fetch and parse
  // again, into a fresh index so nothing of this one lingers.
  md_ = newMetadata(repoType_);
  mdPrimed_ = false;
}

repository::PackageList RemoteRepo::GetPackages() {
  // Only what this listing primes is abandoned: an index primed earlier belongs
  // to an operation that still commits its journal.
  const bool primed_before = mdPrimed_;
  repository::PackageList packages;
  try {
    primeMetadata(context::Context::Background());
    packages = md_->Packages();
  } catch (...) {
    Dest->Journal.Rollback();
    throw;
  }
  if (!primed_before) forgetPrimed();
  return packages;
}

std::int64_t RemoteRepo::GetSize() { return repository::TotalSize(GetPackages()); }

std::unique_ptr<RemoteRepo> NewRemoteRepo(std::shared_ptr<const Config> cfg,
                                          const std::string& path, const std::string& type) {
  repository::MetadataPtr md = newMetadata(type);
  std::unique_ptr<LocalRepo> dest = NewLocalRepo(cfg, cfg->Output, path, type);
  downloader::Downloader client = newDownloader(*cfg);
  return std::make_unique<RemoteRepo>(std::move(client), std::move(md), path, type, std::move(dest),
                                      std::move(cfg));
}

std::unique_ptr<RemoteRepo> NewRemoteRepoOrSkip(const std::shared_ptr<const Config>& cfg,
                                                const std::string& path, const std::string& type) {
  try {
    return NewRemoteRepo(cfg, path, type);
  } catch (const RepositoryTypeError& e) {
    DS_LOG_WARNING(logger, "skipping {} due to {}", path, e.what());
    return nullptr;
  }
}

}  // namespace depotsync::mirror
