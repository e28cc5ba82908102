#include "mirror/remote_repo.h"

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "downloader/downloader.h"
#include "errors/error.h"
#include "io/io.h"
#include "logsetup/log.h"
#include "mirror/dispatch.h"
#include "mirror/entitlements_ops.h"
#include "mirror/leftovers.h"
#include "mirror/metadata_factory.h"
#include "mirror/repo_type.h"
#include "mirror/run_summary.h"
#include "repository/safe_path.h"
#include "transaction/journal/journal.h"
#include "verify/verify.h"

namespace depotsync::mirror {
namespace {

const logsetup::Logger logger("depotsync.mirror");

constexpr mode_t kFileMode = 0644;

// The size an index states for a file; 0 when it states none.
std::uint64_t statedSize(const repository::File& file) {
  return file.Size > 0 ? static_cast<std::uint64_t>(file.Size) : 0;
}

}  // namespace

RemoteRepo::RemoteRepo(downloader::Downloader client, repository::MetadataPtr md, std::string path,
                       std::string repo_type, std::unique_ptr<LocalRepo> dest,
                       std::shared_ptr<const Config> cfg)
    : client_(std::move(client)),
      md_(std::move(md)),
      path_(std::move(path)),
      repoType_(std::move(repo_type)),
      dest_(std::move(dest)),
      cfg_(std::move(cfg)) {}

std::string RemoteRepo::RemotePath(const std::string& relative) const {
  return repository::Clean(path_ + "/" + repository::SafeRelativePath(relative));
}

std::shared_ptr<transaction::atomic::File> RemoteRepo::fetchMetadataFile(
    const context::Context& ctx, const std::string& relative) {
  repository::File unlisted;  // no size, no digest: nothing to check
  unlisted.Path = relative;
  return fetchMetadataFile(ctx, unlisted);
}

std::shared_ptr<transaction::atomic::File> RemoteRepo::fetchMetadataFile(
    const context::Context& ctx, const repository::File& listed) {
  const std::string final_name = dest().FilePath(listed.Path);
  const std::string remote = RemotePath(listed.Path);
  try {
    return dest().journal().OpenTemp(final_name);
  } catch (const PathError& e) {
    if (!e.NotExist()) throw;
  }
  DS_LOG_DEBUG(logger, "Downloading {}", listed.Path);
  return client_.Retrying(ctx, remote, [&] {
    std::shared_ptr<transaction::atomic::File> file = dest().journal().Create(final_name);
    try {
      // Checked as it streams, like a package: a damaged, cut or content-encoded
      // body never becomes a metadata file that its index contradicts.
      verify::Writer checked =
          verify::Writer::Listed(*file, listed.Size, listed.Hash, listed.HashValue);
      client_.GetContext(ctx, remote, checked);
      checked.Close();
      file->Seek(0, io::Whence::kStart);
      file->ChpermsOnCommit(kFileMode);
    } catch (...) {
      file->Abandon();
      throw;
    }
    return file;
  });
}

void RemoteRepo::fetchTopLevelFile(const context::Context& ctx) {
  auto file = fetchMetadataFile(ctx, md_->MetadataPath());
  md_->Parse(*file);
}

void RemoteRepo::primeMetadata(const context::Context& ctx) {
  if (mdPrimed_) {
    DS_LOG_DEBUG(logger, "metadata already primed, skipping");
    return;
  }
  transaction::journal::Transaction priming(dest().journal());
  fetchAndParseIndex(ctx);
  // What priming fetched waits for the commit of the operation that primed.
  priming.Keep();
  mdPrimed_ = true;
}

void RemoteRepo::fetchAndParseIndex(const context::Context& ctx) {
  fetchTopLevelFile(ctx);
  const std::vector<std::string> read_here = fetchPrimaries(ctx);
  try {
    dest().ParsePrimaryReadFor(*md_, read_here);
  } catch (const std::exception& e) {
    // A local copy that does not exist yet, or cannot be read, has no packages.
    DS_LOG_DEBUG(logger, "local index of {} not read: {}", path_, e.what());
  }
}

std::vector<std::string> RemoteRepo::fetchPrimaries(const context::Context& ctx) {
  std::vector<repository::File> fetch;
  std::uint64_t up_to_date = 0, up_to_date_bytes = 0;
  std::vector<std::string> read_here;
  for (const repository::File& file : md_->Paths()) {
    if (!file.Primary) continue;
    if (std::unique_ptr<io::FileReader> in = dest().openUpToDate(file)) {
      DS_LOG_DEBUG(logger, "File {} is up to date", file.Path);
      md_->ParsePrimary(file, *in);
      ++up_to_date;
      up_to_date_bytes += statedSize(file);
      read_here.push_back(file.Path);
    } else {
      fetch.push_back(file);
    }
  }
  if (progress::Tally* tally = TallyOf(*cfg_, path_)) tally->Reused(up_to_date, up_to_date_bytes);
  fetchListed(ctx, fetch, [&](const repository::File& file, io::Reader& fetched) {
    md_->ParsePrimary(file, fetched);
  });
  // Only an index read wholly from the local files is the local copy's too.
  if (!fetch.empty()) read_here.clear();
  return read_here;
}

void RemoteRepo::fetchListed(
    const context::Context& ctx, const std::vector<repository::File>& files,
    const std::function<void(const repository::File&, io::Reader&)>& then) {
  // Each final name once: two workers fetching it would share one pending file.
  std::vector<std::string> paths;
  std::map<std::string, const repository::File*> records;
  for (const repository::File& file : files) {
    if (records.emplace(file.Path, &file).second) paths.push_back(file.Path);
  }
  DS_LOG_DEBUG(logger, "fetching {} metadata files", paths.size());
  progress::Tally* tally = TallyOf(*cfg_, path_);
  DispatchWork(ctx, cfg_->Workers, paths, [&](const std::string& path) {
    const repository::File& record = *records.at(path);
    std::shared_ptr<transaction::atomic::File> fetched;
    try {
      fetched = fetchMetadataFile(ctx, record);
    } catch (const std::exception& e) {
      DS_LOG_ERROR(logger, "error downloading {}: {}", path, e.what());
      throw;
    }
    if (tally) tally->Fetched(static_cast<std::uint64_t>(fetched->Stat().st_size));
    if (then) then(record, *fetched);
  });
  // Items the pool left because of an interrupt: the metadata is incomplete.
  ctx.ThrowIfCancelled();
}

void RemoteRepo::fetchOtherMetadata(const context::Context& ctx) {
  std::vector<repository::File> fetch;
  std::uint64_t up_to_date = 0, up_to_date_bytes = 0;
  for (const repository::File& file : md_->Paths()) {
    if (file.Primary) continue;
    if (dest().upToDate(file)) {
      DS_LOG_DEBUG(logger, "File {} is up to date", file.Path);
      ++up_to_date;
      up_to_date_bytes += statedSize(file);
    } else {
      fetch.push_back(file);
    }
  }
  if (progress::Tally* tally = TallyOf(*cfg_, path_)) tally->Reused(up_to_date, up_to_date_bytes);
  fetchListed(ctx, fetch, nullptr);
  fetchExtras(ctx);
}

void RemoteRepo::fetchExtras(const context::Context& ctx) {
  for (const repository::File& file : md_->ExtraPaths()) {
    DS_LOG_DEBUG(logger, "Attempting to download extra file {}", file.Path);
    std::shared_ptr<transaction::atomic::File> fetched;
    try {
      fetched = fetchMetadataFile(ctx, file.Path);
    } catch (const downloader::DownloadError& e) {
      if (e.StatusCode != 404) throw;
      DS_LOG_DEBUG(logger, "did not find {}", file.Path);
      // A signature the upstream dropped must not outlive it: kept, it would
      // describe an older index than the one committed beside it.
      const std::string local = dest().FilePath(file.Path);
      struct stat st {};
      if (::lstat(local.c_str(), &st) == 0) {
        DS_LOG_INFO(logger, "{} is no longer on the server: removing it from {} at the commit",
                    file.Path, path_);
        dest().journal().RemoveOnCommit(local);
      }
      continue;
    }
    // A signed index that contradicts the index it signs is never published.
    md_->CheckExtraFile(file, *fetched);
  }
}

void RemoteRepo::MirrorMetadata(const context::Context& ctx) {
  transaction::journal::Transaction run(dest().journal());
  primeMetadata(ctx);
  sweepLeftovers();
  fetchOtherMetadata(ctx);
  run.Commit();
  if (progress::Tally* tally = TallyOf(*cfg_, path_)) tally->Committed();
}

void RemoteRepo::sweepLeftovers() {
  // Package files of a local index that shares upstream's parse are listed already.
  const bool shared = md_->SharesPackages(dest().md());
  const ListedNames listed = [&](const NameVisitor& visit) {
    visitListedNames(*md_, true, visit);
    try {
      visitListedNames(dest().md(), !shared, visit);
    } catch (const Error& e) {
      // A local index that does not list its files has no names of its own.
      DS_LOG_DEBUG(logger, "local index of {} lists no files: {}", path_, e.what());
    }
  };
  const std::size_t removed = removeLeftovers(dest().Dir(), listed, dest().journal().TempNames());
  if (removed > 0) {
    DS_LOG_INFO(logger, "removed {} temporary files left by an earlier run in {}", removed, path_);
  }
}

void RemoteRepo::forgetPrimed() {
  dest().journal().Rollback();
  if (!mdPrimed_) return;
  // The pending top-level file is gone: a later operation must fetch and parse
  // again, into a fresh index so nothing of this one lingers.
  md_ = emptyIndexFor(repoType_);
  mdPrimed_ = false;
}

repository::PackageList RemoteRepo::GetPackages(const context::Context& ctx) {
  // Only what this listing primes is abandoned: an index primed earlier belongs
  // to an operation that still commits its journal.
  const bool primed_before = mdPrimed_;
  transaction::journal::Transaction listing(dest().journal());
  primeMetadata(ctx);
  repository::PackageList packages = md_->Packages();
  listing.Keep();
  if (!primed_before) forgetPrimed();
  return packages;
}

std::int64_t RemoteRepo::GetSize(const context::Context& ctx) {
  return repository::TotalSize(GetPackages(ctx));
}

std::unique_ptr<RemoteRepo> NewRemoteRepo(std::shared_ptr<const Config> cfg,
                                          const std::string& path, const std::string& type) {
  repository::MetadataPtr md = emptyIndexFor(type);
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
    if (cfg->Summary) cfg->Summary->Skipped(path, e.what());
    return nullptr;
  }
}

}  // namespace depotsync::mirror
