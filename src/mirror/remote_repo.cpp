#include "mirror/remote_repo.h"

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "downloader/downloader.h"
#include "errors/error.h"
#include "io/io.h"
#include "logsetup/log.h"
#include "mirror/aliases.h"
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

RemoteRepo::RemoteRepo(std::shared_ptr<const downloader::Downloader> client,
                       repository::MetadataPtr md, std::string path, std::string repo_type,
                       std::unique_ptr<LocalRepo> dest, std::shared_ptr<const Config> cfg)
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
  return client_->Retrying(ctx, remote, [&] {
    std::shared_ptr<transaction::atomic::File> file = dest().journal().Create(final_name);
    try {
      // Checked as it streams, like a package: a damaged, cut or content-encoded
      // body never becomes a metadata file that its index contradicts.
      verify::Writer checked =
          verify::Writer::Listed(*file, listed.Size, listed.Hash, listed.HashValue);
      client_->GetContext(ctx, remote, checked);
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
  extraFailures_.clear();
  std::vector<std::string> extras;
  if (extrasWithIndex_) {
    for (const repository::File& file : md_->ExtraPaths()) extras.push_back(file.Path);
  }
  // The extra files go beside the top-level file, each on a thread of its own;
  // a failure is kept for fetchExtras, which meets it where it always did (a
  // failing top-level file is reported first). Every fetch has ended before
  // this returns or throws, so a rollback finds all their files.
  std::vector<std::exception_ptr> failures(extras.size());
  std::vector<std::future<void>> beside;
  beside.reserve(extras.size());
  for (std::size_t i = 0; i < extras.size(); ++i) {
    beside.push_back(std::async(std::launch::async, [this, &ctx, &extras, &failures, i] {
      try {
        fetchMetadataFile(ctx, extras[i]);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }));
  }
  std::shared_ptr<transaction::atomic::File> file;
  std::exception_ptr failed;
  try {
    file = fetchMetadataFile(ctx, md_->MetadataPath());
  } catch (...) {
    failed = std::current_exception();
  }
  for (std::future<void>& fetch : beside) fetch.wait();
  if (failed) std::rethrow_exception(failed);
  std::set<std::string> fetched;
  for (std::size_t i = 0; i < extras.size(); ++i) {
    if (failures[i]) {
      extraFailures_.emplace(extras[i], failures[i]);
    } else {
      fetched.insert(extras[i]);
    }
  }
  md_->Parse(*file);
  checkListedExtras(fetched);
}

void RemoteRepo::checkListedExtras(const std::set<std::string>& fetched) {
  if (fetched.empty()) return;
  for (const repository::File& listed : md_->Paths()) {
    if (fetched.count(listed.Path) == 0) continue;
    std::shared_ptr<transaction::atomic::File> file =
        dest().journal().OpenTemp(dest().FilePath(listed.Path));
    io::DiscardWriter discard;
    verify::Writer checked =
        verify::Writer::Listed(discard, listed.Size, listed.Hash, listed.HashValue);
    io::Copy(checked, *file);
    checked.Close();
  }
}

std::shared_ptr<transaction::atomic::File> RemoteRepo::extraFile(const context::Context& ctx,
                                                                 const std::string& path) {
  auto failed = extraFailures_.find(path);
  if (failed == extraFailures_.end()) return fetchMetadataFile(ctx, path);
  // Fetched as a listed file since its fetch beside the top-level file failed.
  try {
    return dest().journal().OpenTemp(dest().FilePath(path));
  } catch (const PathError& e) {
    if (!e.NotExist()) throw;
  }
  std::rethrow_exception(failed->second);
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
  primedFiles_.clear();
  {
    std::lock_guard lock(missingMu_);
    missing_.clear();
  }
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
  std::vector<ListedFetch> fetch;
  std::uint64_t up_to_date = 0, up_to_date_bytes = 0;
  std::vector<std::string> read_here;
  // Of compressions of one index the first up to date by rank is read, else
  // the first the server has.
  for (std::vector<repository::File>& group : repository::PrimaryGroups(md_->Paths())) {
    bool read = false;
    for (const repository::File& file : group) {
      std::unique_ptr<io::FileReader> in = dest().openUpToDate(file);
      if (!in) continue;
      DS_LOG_DEBUG(logger, "File {} is up to date", file.Path);
      md_->ParsePrimary(file, *in);
      ++up_to_date;
      up_to_date_bytes += statedSize(file);
      read_here.push_back(file.Path);
      primedFiles_.insert(file.Path);
      read = true;
      break;
    }
    if (!read) fetch.push_back({std::move(group), false});
  }
  if (progress::Tally* tally = TallyOf(*cfg_, path_)) tally->Reused(up_to_date, up_to_date_bytes);
  std::mutex fetched_mu;
  fetchListed(ctx, fetch, [&](const repository::File& file, io::Reader& fetched) {
    md_->ParsePrimary(file, fetched);
    std::lock_guard lock(fetched_mu);
    primedFiles_.insert(file.Path);
  });
  // Only an index read wholly from the local files is the local copy's too.
  if (!fetch.empty()) read_here.clear();
  return read_here;
}

void RemoteRepo::fetchListed(
    const context::Context& ctx, const std::vector<ListedFetch>& items,
    const std::function<void(const repository::File&, io::Reader&)>& then) {
  // Each final name once: two workers fetching it would share one pending file.
  std::vector<const ListedFetch*> work;
  std::set<std::string> seen;
  for (const ListedFetch& item : items) {
    if (!item.tries.empty() && seen.insert(item.tries.front().Path).second) work.push_back(&item);
  }
  DS_LOG_DEBUG(logger, "fetching {} metadata files", work.size());
  progress::Tally* tally = TallyOf(*cfg_, path_);
  DispatchWork(ctx, cfg_->Workers, work.size(), [&](std::size_t index) {
    const ListedFetch& item = *work[index];
    for (std::size_t k = 0; k < item.tries.size(); ++k) {
      const repository::File& record = item.tries[k];
      std::shared_ptr<transaction::atomic::File> fetched;
      try {
        fetched = fetchMetadataFile(ctx, record);
      } catch (const downloader::DownloadError& e) {
        if (e.StatusCode == 404 && (k + 1 < item.tries.size() || item.may_lack_all)) {
          DS_LOG_DEBUG(logger, "did not find {}", record.Path);
          std::lock_guard lock(missingMu_);
          missing_.emplace(record.Path, std::current_exception());
          continue;
        }
        DS_LOG_ERROR(logger, "error downloading {}: {}", record.Path, e.what());
        throw;
      } catch (const std::exception& e) {
        DS_LOG_ERROR(logger, "error downloading {}: {}", record.Path, e.what());
        throw;
      }
      if (tally) tally->Fetched(static_cast<std::uint64_t>(fetched->Stat().st_size));
      if (then) then(record, *fetched);
      return;
    }
  });
  // Items the pool left because of an interrupt: the metadata is incomplete.
  ctx.ThrowIfCancelled();
}

bool RemoteRepo::holds(const std::string& path) const {
  std::lock_guard lock(missingMu_);
  return missing_.count(path) == 0;
}

void RemoteRepo::skipMissing(const std::vector<repository::File>& files) {
  std::map<std::string, std::vector<std::string>> held;  // Variants -> held files
  for (const repository::File& file : files) {
    if (!file.Variants.empty() && holds(file.Path)) held[file.Variants].push_back(file.Path);
  }
  for (const repository::File& file : files) {
    std::exception_ptr error;
    {
      std::lock_guard lock(missingMu_);
      auto it = missing_.find(file.Path);
      if (it == missing_.end()) continue;
      error = it->second;
    }
    auto others = held.find(file.Variants);
    if (file.Variants.empty() || others == held.end()) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        DS_LOG_ERROR(logger, "error downloading {}: {}", file.Path, e.what());
        throw;
      }
    }
    DS_LOG_WARNING(logger,
                   "skipping {}: listed in {} but not on the server; {} holds the same index",
                   file.Path, md_->MetadataPath(), others->second.front());
  }
}

void RemoteRepo::fetchOtherMetadata(const context::Context& ctx) {
  const std::vector<repository::File> files = md_->Paths();
  std::map<std::string, std::size_t> listed;  // Variants -> number of listed files
  for (const repository::File& file : files) {
    if (!file.Variants.empty()) ++listed[file.Variants];
  }
  std::vector<ListedFetch> fetch;
  std::uint64_t up_to_date = 0, up_to_date_bytes = 0;
  for (const repository::File& file : files) {
    if (primedFiles_.count(file.Path) != 0 || !holds(file.Path)) continue;
    if (dest().upToDate(file)) {
      DS_LOG_DEBUG(logger, "File {} is up to date", file.Path);
      ++up_to_date;
      up_to_date_bytes += statedSize(file);
    } else {
      fetch.push_back({{file}, !file.Variants.empty() && listed[file.Variants] > 1});
    }
  }
  if (progress::Tally* tally = TallyOf(*cfg_, path_)) tally->Reused(up_to_date, up_to_date_bytes);
  fetchListed(ctx, fetch, nullptr);
  skipMissing(files);
  fetchExtras(ctx);
  // Every listed file is now pending or in place: its further names follow it.
  stageAliases(dest(), *md_, [this](const std::string& path) { return holds(path); });
}

void RemoteRepo::removeStaleAliases() {
  try {
    mirror::removeStaleAliases(dest(), *md_);
  } catch (const std::exception& e) {
    DS_LOG_WARNING(logger, "stale by-hash files of {} not removed: {}", path_, e.what());
  }
}

void RemoteRepo::fetchExtras(const context::Context& ctx) {
  for (const repository::File& file : md_->ExtraPaths()) {
    DS_LOG_DEBUG(logger, "Attempting to download extra file {}", file.Path);
    std::shared_ptr<transaction::atomic::File> fetched;
    try {
      fetched = extraFile(ctx, file.Path);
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
  removeStaleAliases();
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
  primedFiles_.clear();
  extraFailures_.clear();
  std::lock_guard lock(missingMu_);
  missing_.clear();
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
  std::shared_ptr<const downloader::Downloader> client = cfg->RunDownloader();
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
