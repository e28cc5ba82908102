// Package transfer of one repository: which package files the local copy lacks,
// their parallel download through digest-verifying atomic files, and the one
// journal commit that switches index and replaced files together.
#include "mirror/package_transfer.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "downloader/downloader.h"
#include "errors/error.h"
#include "http/transfer_set.h"
#include "logsetup/log.h"
#include "mirror/bar_items.h"
#include "mirror/dispatch.h"
#include "mirror/remote_repo.h"
#include "mirror/repo_files.h"
#include "mirror/run_summary.h"
#include "mirror/verify_local.h"
#include "repository/safe_path.h"
#include "transaction/journal/journal.h"
#include "verify/verify.h"

namespace depotsync::mirror {
namespace {

const logsetup::Logger logger("depotsync.mirror");

constexpr mode_t kFileMode = 0644;

const Error ErrMoreThanOneLatest("found more than one latest version");

// Whether a file exists at `name`; any failure other than "does not exist" is thrown.
bool fileExists(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  throw PathError("stat", name, LastSystemError());
}

// Which of `packages` are present, of those `tested` marks (the others are
// not): a package when its file exists, an entry that stands only for its
// sub-packages when all of theirs do. The files are tested together.
std::vector<bool> packagesPresent(const RepositoryFiles& files,
                                  const repository::PackageList& packages,
                                  const std::vector<bool>& tested) {
  PathBatch paths;
  paths.Reserve(packages.size(), packages.size() * 256);  // paths are far shorter
  std::vector<std::uint32_t> ends(packages.size());       // the end of each package's paths
  for (std::size_t i = 0; i < packages.size(); ++i) {
    if (tested[i]) {
      if (std::string path = packages[i]->Path(); !path.empty()) {
        paths.Add(path);
      } else {
        for (const repository::PackagePtr& sub : packages[i]->SubPackages()) paths.Add(sub->Path());
      }
    }
    ends[i] = static_cast<std::uint32_t>(paths.size());
  }
  const std::vector<bool> exists = files.ExistAll(paths);
  std::vector<bool> present(packages.size(), false);
  for (std::size_t i = 0, begin = 0; i < packages.size(); begin = ends[i++]) {
    if (!tested[i]) continue;
    present[i] = true;
    for (std::size_t k = begin; k < ends[i]; ++k) present[i] = present[i] && exists[k];
  }
  return present;
}

// Whether a file exists at each of `needed`, tested together before the
// downloads rather than once in each (only this run writes into the repository
// meanwhile), in slices: the paths of a 100,000-package first mirror are never
// all held at once, and a slice still lists a directory it has many files of.
std::vector<bool> filesExist(const RepositoryFiles& files, const repository::PackageList& needed) {
  constexpr std::size_t kSlice = 4096;
  std::vector<bool> exists;
  exists.reserve(needed.size());
  for (std::size_t begin = 0; begin < needed.size(); begin += kSlice) {
    const repository::PackageList slice(
        needed.begin() + static_cast<std::ptrdiff_t>(begin),
        needed.begin() + static_cast<std::ptrdiff_t>(std::min(begin + kSlice, needed.size())));
    const std::vector<bool> part =
        packagesPresent(files, slice, std::vector<bool>(slice.size(), true));
    exists.insert(exists.end(), part.begin(), part.end());
  }
  return exists;
}

// Of entries with the same Path, the last one: as in a set keyed by path, a
// later entry replaces an earlier one. Kept in list order, without a key text
// per entry: equal paths are found by sorting their hashes. Throws
// UnsafePathError for a path that leaves the repository.
repository::PackageList lastPerPath(repository::PackageList packages) {
  std::vector<std::pair<std::size_t, std::size_t>> order;  // (hash of Path, index)
  order.reserve(packages.size());
  for (std::size_t i = 0; i < packages.size(); ++i) {
    // Checked here, before anything is fetched: a path that leaves the
    // repository fails the run with UnsafePathError.
    order.emplace_back(std::hash<std::string>{}(repository::SafeRelativePath(packages[i]->Path())),
                       i);
  }
  std::sort(order.begin(), order.end());
  std::vector<bool> replaced(packages.size(), false);
  for (std::size_t run = 0; run < order.size();) {
    std::size_t end = run + 1;
    while (end < order.size() && order[end].first == order[run].first) ++end;
    // Within one hash: an entry is replaced by a later one of the same path.
    for (std::size_t a = run; a < end; ++a) {
      const std::string path = packages[order[a].second]->Path();
      for (std::size_t b = a + 1; b < end && !replaced[order[a].second]; ++b) {
        replaced[order[a].second] = packages[order[b].second]->Path() == path;
      }
    }
    run = end;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < packages.size(); ++i) {
    if (replaced[i]) continue;
    if (kept != i) packages[kept] = std::move(packages[i]);
    ++kept;
  }
  packages.resize(kept);
  return packages;
}

std::unordered_set<std::string> hashKeys(const repository::PackageList& packages) {
  std::unordered_set<std::string> keys;
  keys.reserve(packages.size());
  for (const repository::PackagePtr& pkg : packages) keys.insert(pkg->HashKey());
  return keys;
}

// The list itself when not `latest`: moved, not copied (100,000 shared pointers).
repository::PackageList maybeLatest(repository::PackageList packages, bool latest) {
  if (latest) return repository::Latest(packages);
  return packages;
}

repository::PackageList withName(const repository::PackageList& packages, const std::string& name) {
  repository::PackageList found;
  for (const repository::PackagePtr& pkg : packages) {
    if (pkg->Name() != name) continue;
    DS_LOG_DEBUG(logger, "{} == {} = {}", pkg->Name(), name, true);
    found.push_back(pkg);
  }
  return found;
}

// One counting item per package on `bar`, sized and labelled by the package.
std::shared_ptr<progress::Writer> packageBar(progress::Progress& bar,
                                             const repository::Package& pkg) {
  std::shared_ptr<progress::Writer> item = bar.Writer(nullptr);
  item->WithSize(pkg.PackageSize());
  item->WithPrefix(repository::Base(pkg.Path()));
  return item;
}

// Gathers a package body into large writes: bodies arrive in pieces of one TLS
// record (16 KiB), and after the response head each piece starts inside a page,
// so writing them as they come costs a system call per piece and makes the page
// cache zero-fill and revisit a partly written page each time. Whole buffers go
// to the file instead (a 200 KB package in one write). A buffer holds a whole
// package up to kSize, and no more than that: with dozens of transfers in
// flight, a repository of small packages keeps small buffers. A worker's
// buffers are reused for its next files (one per transfer in flight); Flush
// passes the rest on and must come before the file is closed.
class BatchedFileWriter : public io::Writer {
 public:
  static constexpr std::size_t kSize = std::size_t{256} * 1024;
  static constexpr std::size_t kStep = std::size_t{16} * 1024;

  // `expected_size`: the package's size, 0 or less when unknown.
  BatchedFileWriter(io::Writer& file, std::int64_t expected_size)
      : file_(file), buffer_(takeBuffer(sizeFor(expected_size))) {}
  ~BatchedFileWriter() override { freeBuffers().push_back(std::move(buffer_)); }
  BatchedFileWriter(const BatchedFileWriter&) = delete;
  BatchedFileWriter& operator=(const BatchedFileWriter&) = delete;

  void Write(const void* buf, std::size_t n) override {
    written_ += n;
    if (used_ + n > buffer_.size()) Flush();
    if (n >= buffer_.size()) {
      file_.Write(buf, n);
      return;
    }
    std::memcpy(buffer_.data() + used_, buf, n);
    used_ += n;
  }

  void Flush() {
    if (used_ == 0) return;
    // Emptied first: after a failed write the file is abandoned, never retried.
    const std::size_t n = std::exchange(used_, 0);
    file_.Write(buffer_.data(), n);
  }

  std::uint64_t written() const { return written_; }

 private:
  static std::vector<std::vector<char>>& freeBuffers() {
    thread_local std::vector<std::vector<char>> buffers;
    return buffers;
  }
  static std::size_t sizeFor(std::int64_t expected_size) {
    if (expected_size <= 0) return kSize;
    const auto want = static_cast<std::size_t>(expected_size);
    return std::clamp((want + kStep - 1) / kStep * kStep, kStep, kSize);
  }
  static std::vector<char> takeBuffer(std::size_t size) {
    std::vector<std::vector<char>>& buffers = freeBuffers();
    std::vector<char> buffer;
    if (!buffers.empty()) {
      buffer = std::move(buffers.back());
      buffers.pop_back();
    }
    if (buffer.size() < size) buffer.resize(size);
    return buffer;
  }

  io::Writer& file_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;
};

// One package fetched through the digest test, an attempt at a time. A file
// that replaces an existing one stays pending in the journal for the commit at
// the end of the run. A new file goes into place at once: through `committer`
// (grouped flushes) when the caller, having found no file at its name, gives
// one; else it is flushed here and renamed when no file has its name. The file
// and its bytes are counted on `tally` when given.
class PackageFetch : public downloader::Fetch {
 public:
  PackageFetch(RemoteRepo& repo, const repository::Package& pkg, PackageFileCommitter* committer,
               progress::Tally* tally)
      : dest_(repo.dest()),
        pkg_(pkg),
        final_name_(dest_.FilePath(pkg.Path())),
        remote_(repo.RemotePath(pkg.Path())),
        committer_(committer),
        tally_(tally) {}
  ~PackageFetch() override { drop(); }
  PackageFetch(const PackageFetch&) = delete;
  PackageFetch& operator=(const PackageFetch&) = delete;

  const repository::Package& package() const { return pkg_; }
  // The bar the file's bytes count on; set before Begin.
  void Bind(progress::Writer& bar) { bar_ = &bar; }

  const std::string& Path() const override { return remote_; }

  // Each attempt starts from the first byte, into a new temporary file.
  io::Writer& Begin() override {
    begun_ = true;
    file_ = committer_ ? transaction::atomic::Open(final_name_, {.sync_data = false})
                       : dest_.journal().Create(final_name_);
    DS_LOG_DEBUG(logger, "{} {} {}", final_name_, remote_, file_->Name());
    file_->ChpermsOnCommit(kFileMode);
    auto [algorithm, digest] = pkg_.Hash();
    batched_.emplace(*file_, pkg_.PackageSize());
    checked_.emplace(*batched_, algorithm, std::move(digest));
    bar_->WithWriter(&*checked_);
    return *bar_;
  }

  void End() override {
    bar_->WithWriter(nullptr);
    batched_->Flush();
    checked_->Close();
    if (tally_) tally_->Fetched(batched_->written());
    if (committer_) {
      committer_->Add(file_, pkg_.Path());
    } else {
      // Data reaches the disk in this worker, not in the thread that commits.
      file_->Sync();
      if (!fileExists(final_name_)) file_->Commit();
    }
    file_.reset();
    checked_.reset();
    batched_.reset();
    begun_ = false;
  }

  void Abandon() noexcept override { drop(); }

 protected:
  void drop() noexcept {
    if (!begun_) return;
    begun_ = false;
    bar_->WithWriter(nullptr);
    bar_->Rewind();  // a retry counts the package from its first byte again
    checked_.reset();
    batched_.reset();
    if (file_) file_->Abandon();
    file_.reset();
  }

 private:
  LocalRepo& dest_;
  const repository::Package& pkg_;
  const std::string final_name_;
  const std::string remote_;
  PackageFileCommitter* committer_;
  progress::Tally* tally_;
  progress::Writer* bar_ = nullptr;
  bool begun_ = false;
  std::shared_ptr<transaction::atomic::File> file_;
  std::optional<BatchedFileWriter> batched_;
  std::optional<verify::Writer> checked_;
};

// A package of a run over many: it holds a bar item while it is fetched, and
// the run counts it as dealt with (fetched or failed) when it goes.
class RunPackageFetch : public PackageFetch {
 public:
  RunPackageFetch(RemoteRepo& repo, const repository::Package& pkg, PackageFileCommitter* committer,
                  progress::Tally* tally, BarItems<progress::Writer>& items)
      : PackageFetch(repo, pkg, committer, tally),
        items_(items),
        item_(items.Borrow(repository::Base(pkg.Path()))) {
    Bind(*item_);
  }
  ~RunPackageFetch() override {
    drop();
    items_.FileDone();
  }
  RunPackageFetch(const RunPackageFetch&) = delete;
  RunPackageFetch& operator=(const RunPackageFetch&) = delete;

 private:
  BarItems<progress::Writer>& items_;
  BarItems<progress::Writer>::Lease item_;
};

// The transfers in flight of worker `worker` of `workers`: the run's
// `in_flight` shared out among them, at least one each.
int inFlightOf(int in_flight, int workers, std::size_t worker) {
  const int total = std::clamp(in_flight, 1, http::kMaxInFlight);
  const int share = total / workers + (static_cast<int>(worker) < total % workers ? 1 : 0);
  return std::max(share, 1);
}

}  // namespace

void RemoteRepo::Mirror(const context::Context& ctx) {
  transaction::journal::Transaction run(dest().journal());
  primeMetadata(ctx);
  // Which package files exist and which temporary files killed runs left are
  // both found by reading the package directories: the two run side by side.
  // The sweep removes only temporary names, which the presence test never
  // asks for, and it ends before anything of this run is written.
  std::future<repository::PackageList> needed =
      std::async(std::launch::async, [this] { return neededList(); });
  sweepLeftovers();
  fetchOtherMetadata(ctx);
  transferPackages(ctx, run, needed.get());
}

repository::PackageList RemoteRepo::neededList() {
  // One parse shared by both indexes: the local list is upstream's, no identity
  // can be missing locally, and only the files are tested (the key index is
  // built for the debug count only).
  const bool shared = md_->SharesPackages(dest().md());
  const repository::PackageList upstream = maybeLatest(md_->Packages(), cfg_->Latest);
  std::unordered_set<std::string> local_keys;
  if (!shared) {
    local_keys = hashKeys(maybeLatest(dest().GetPackages(), cfg_->Latest));
  } else if (logger.Enabled(logsetup::Level::kDebug)) {
    local_keys = hashKeys(upstream);
  }

  // The upstream packages whose identity the local index has are tested together.
  std::vector<bool> known(upstream.size(), shared);
  for (std::size_t i = 0; i < upstream.size() && !shared; ++i) {
    known[i] = local_keys.count(upstream[i]->HashKey()) != 0;
  }
  const std::vector<bool> is_present =
      packagesPresent(RepositoryFiles(dest().Dir()), upstream, known);

  repository::PackageList needed;
  std::uint64_t present = 0, present_bytes = 0;
  for (std::size_t i = 0; i < upstream.size(); ++i) {
    const repository::PackagePtr& pkg = upstream[i];
    if (is_present[i]) {
      ++present;
      present_bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(pkg->PackageSize(), 0));
      continue;
    }
    for (const repository::PackagePtr& sub : pkg->SubPackages()) {
      DS_LOG_DEBUG(logger, "found path (sub) {}", sub->Path());
      needed.push_back(sub);
    }
    if (!pkg->Path().empty()) {
      DS_LOG_DEBUG(logger, "found path (root) {}", pkg->Path());
      needed.push_back(pkg);
    }
  }
  needed = lastPerPath(std::move(needed));
  DS_LOG_DEBUG(logger, "found {} packages in local repository", local_keys.size());
  DS_LOG_DEBUG(logger, "found {} packages, not in local repository", needed.size());
  if (logger.Enabled(logsetup::Level::kDebug)) {
    std::vector<std::string> keys;
    for (const repository::PackagePtr& pkg : needed) keys.push_back(RemotePath(pkg->Path()));
    std::sort(keys.begin(), keys.end());
    for (const std::string& key : keys) DS_LOG_DEBUG(logger, "need {}", key);
  }
  if (progress::Tally* tally = TallyOf(*cfg_, path_)) tally->Reused(present, present_bytes);
  return needed;
}

RemoteRepo::NeededSet RemoteRepo::neededPackages() {
  NeededSet needed;
  for (const repository::PackagePtr& pkg : neededList())
    needed.emplace(RemotePath(pkg->Path()), pkg);
  return needed;
}

void RemoteRepo::fetchPackageFile(const context::Context& ctx, const repository::Package& pkg,
                                  progress::Writer& bar) {
  auto fetch = std::make_unique<PackageFetch>(*this, pkg, nullptr, TallyOf(*cfg_, path_));
  fetch->Bind(bar);
  std::exception_ptr error;
  client().GetAll(
      ctx, 1, [&fetch]() -> std::unique_ptr<downloader::Fetch> { return std::move(fetch); },
      [&error](std::unique_ptr<downloader::Fetch>, std::exception_ptr e) { error = std::move(e); });
  if (error) std::rethrow_exception(error);
}

void RemoteRepo::transferPackages(const context::Context& ctx,
                                  transaction::journal::Transaction& run,
                                  const repository::PackageList& needed) {
  progress::Tally* tally = TallyOf(*cfg_, path_);
  if (needed.empty()) {
    run.Commit();
    removeStaleAliases();
    if (tally) tally->Committed();
    return;
  }
  fetchNeededPackages(ctx, needed);
  // An interrupt may have left packages unattempted: nothing may be committed.
  ctx.ThrowIfCancelled();
  run.Commit();
  removeStaleAliases();
  if (tally) tally->Committed();
  removeOldVersions();
}

void RemoteRepo::fetchNeededPackages(const context::Context& ctx,
                                     const repository::PackageList& needed) {
  std::unique_ptr<progress::Progress> bar = cfg_->NewBar();
  bar->IncrementTotalSize(repository::TotalSize(needed));
  BarItems<progress::Writer> items(*bar, needed.size());
  DS_LOG_DEBUG(logger, "starting downloads");
  if (!cfg_->WithoutProgress) bar->Start();
  std::exception_ptr error;
  PackageFileCommitter committer;
  progress::Tally* tally = TallyOf(*cfg_, path_);
  const std::vector<bool> exists = filesExist(RepositoryFiles(dest().Dir()), needed);
  // Each worker keeps its share of the transfers in flight on one multi
  // handle; the files are handed out in list order. Workers -1: one worker in
  // the calling thread, one file at a time, ending at the first failure.
  const bool sequential = cfg_->Workers < 0;
  const int workers = std::max(cfg_->Workers, 1);
  std::atomic<std::size_t> taken{0};
  auto work = [&](std::size_t worker) {
    // As every worker of DispatchWork, a worker reports its last error.
    std::exception_ptr last;
    auto next = [&]() -> std::unique_ptr<downloader::Fetch> {
      if (sequential && last) return nullptr;
      const std::size_t index = taken.fetch_add(1, std::memory_order_relaxed);
      if (index >= needed.size()) return nullptr;
      const repository::Package& pkg = *needed[index];
      DS_LOG_DEBUG(logger, "downloading {}", pkg.Path());
      return std::make_unique<RunPackageFetch>(*this, pkg, exists[index] ? nullptr : &committer,
                                               tally, items);
    };
    auto failed = [&](std::unique_ptr<downloader::Fetch> fetch, std::exception_ptr e) {
      const std::string path = static_cast<PackageFetch&>(*fetch).package().Path();
      fetch.reset();
      DS_LOG_ERROR(logger, "Download of {} failed: {}", path, DescribeError(e));
      last = std::move(e);
    };
    client().GetAll(ctx, sequential ? 1 : inFlightOf(cfg_->InFlight, workers, worker), next,
                    failed);
    if (last) std::rethrow_exception(last);
  };
  try {
    DispatchWork(ctx, sequential ? cfg_->Workers : workers, static_cast<std::size_t>(workers),
                 work);
  } catch (...) {
    error = std::current_exception();
  }
  // Every verified new file goes into place, whatever happened to the others.
  try {
    committer.Finish();
  } catch (...) {
    if (!error) error = std::current_exception();
  }
  if (!cfg_->WithoutProgress) bar->Stop();
  DS_LOG_DEBUG(logger, "download complete: {}", DescribeError(error));
  if (error) std::rethrow_exception(error);
}

void RemoteRepo::removeOldVersions() {
  if (!(cfg_->Latest && cfg_->RemoveOld)) return;
  const std::string kept = md_->OldVersionsKept();
  if (!kept.empty()) {
    DS_LOG_WARNING(logger, "{}", kept);
    return;
  }
  const Removal removed = CleanupOldPackages(dest());
  if (progress::Tally* tally = TallyOf(*cfg_, path_)) tally->Removed(removed.files, removed.bytes);
}

// Unless the search commits, what it fetched is rolled back and the index it
// primed forgotten: a later search primes again, so that its commit carries the
// index along with the package.
class RemoteRepo::PrimedSearch {
 public:
  explicit PrimedSearch(RemoteRepo& repo) : repo_(repo) {}
  ~PrimedSearch() {
    if (committed_) return;
    try {
      repo_.forgetPrimed();
    } catch (const std::exception& e) {
      DS_LOG_ERROR(logger, "index of {} not reset: {}", repo_.path(), e.what());
    }
  }
  PrimedSearch(const PrimedSearch&) = delete;
  PrimedSearch& operator=(const PrimedSearch&) = delete;

  void Commit() {
    repo_.dest().journal().Commit();
    committed_ = true;
  }

 private:
  RemoteRepo& repo_;
  bool committed_ = false;
};

bool RemoteRepo::MirrorPackage(const context::Context& ctx, const std::string& name) {
  primeMetadata(ctx);
  PrimedSearch search(*this);
  const repository::PackageList upstream = maybeLatest(md_->Packages(), cfg_->Latest);
  const repository::PackageList local = maybeLatest(dest().GetPackages(), cfg_->Latest);
  DS_LOG_DEBUG(logger, "len pkgs {} {}", upstream.size(), local.size());
  repository::PackageList up_found = withName(upstream, name);
  repository::PackageList local_found = withName(local, name);
  DS_LOG_DEBUG(logger, "len found {} {}", up_found.size(), local_found.size());
  if (up_found.empty() && local_found.empty()) return false;
  up_found = repository::Latest(up_found);
  local_found = repository::Latest(local_found);
  if (up_found.size() > 1 || local_found.size() > 1) throw ErrMoreThanOneLatest;
  // A name only the local copy has is found: it is already present.
  if (up_found.empty() ||
      (local_found.size() == 1 && local_found[0]->HashKey() == up_found[0]->HashKey())) {
    DS_LOG_DEBUG(logger, "File already downloaded {}", name);
    return true;
  }
  const repository::Package& pkg = *up_found[0];
  std::unique_ptr<progress::Progress> bar = cfg_->NewBar();
  std::shared_ptr<progress::Writer> item = packageBar(*bar, pkg);
  bar->Start();
  try {
    fetchPackageFile(ctx, pkg, *item);
  } catch (const std::exception& e) {
    bar->Stop();
    DS_LOG_ERROR(logger, "Download of {} failed: {}", pkg.Path(), e.what());
    throw;
  }
  bar->Stop();
  // The index primed here is committed with the package: every file it lists
  // comes along, checked, or the index stays the previous one (a new package
  // file is in place already either way).
  fetchOtherMetadata(ctx);
  search.Commit();
  removeStaleAliases();
  if (progress::Tally* tally = TallyOf(*cfg_, path_)) tally->MarkChanged();
  return true;
}

}  // namespace depotsync::mirror
