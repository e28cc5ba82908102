/*
 * Queues finished files and hands them in groups to one thread, which flushes and then renames
 * them. Add and run share ready_ under mu_; run swaps the queue out and commits it unlocked, so
 * the next group can fill meanwhile. A failure stays in error_ until Finish has joined the thread.
 * No Add may follow Finish, as nothing would take its entry any more.
 */
#include <algorithm>
#include <utility>

#include "errors/error.h"
#include "logsetup/log.h"
#include "mirror/package_transfer.h"

namespace depotsync::mirror {
namespace {

const logsetup::Logger logger("depotsync.mirror");

}  // namespace

std::size_t PackageFileCommitter::GroupSizeFor(std::uint64_t open_files) {
  // A limit of 1,024 gives 256; 40 gives 10, raised to 16; 1,000,000 is cut to 4,096.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(open_files / 4, kGroupMin, kGroupMax));
}

// At least 1: with a size of 0 the wait in Add could never end.
PackageFileCommitter::PackageFileCommitter(std::size_t group_size, fsutils::Disk& disk)
    : group_size_(std::max(group_size, std::size_t{1})), disk_(disk), thread_([this] { run(); }) {}

PackageFileCommitter::~PackageFileCommitter() {
  try {
    Finish();
  } catch (const std::exception& e) {
    DS_LOG_DEBUG(logger, "new package files: {}", e.what());
  }
}

void PackageFileCommitter::Add(std::shared_ptr<transaction::atomic::File> file, std::string label) {
  // Read before the entry is queued, so a throw here leaves nothing behind in ready_.
  const dev_t device = file->Stat().st_dev;
  bool wake = false;
  {
    std::unique_lock lock(mu_);
    space_.wait(lock, [this] { return ready_.size() < group_size_; });
    if (ready_.empty()) first_ = std::chrono::steady_clock::now();
    ready_.push_back({std::move(file), std::move(label), device});
    // The committer waits for a first file, then for the end of the group.
    wake = ready_.size() == 1 || ready_.size() == group_size_;
  }
  if (wake) cv_.notify_one();
}

void PackageFileCommitter::Finish() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_one();
  // Not joinable on a second call, such as the destructor's after an explicit Finish. Once joined,
  // error_ needs no lock.
  if (thread_.joinable()) thread_.join();
  std::exception_ptr error;
  // Leaves error_ empty, so a later Finish does not throw the same failure again.
  std::swap(error, error_);
  if (error) std::rethrow_exception(error);
}

void PackageFileCommitter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return !ready_.empty() || closing_; });
    // Reached with an empty queue only when closing; files still waiting at that point are
    // committed first.
    if (ready_.empty()) return;
    cv_.wait_until(lock, first_ + kGroupDelay,
                   [this] { return closing_ || ready_.size() >= group_size_; });
    std::vector<Entry> group;
    group.swap(ready_);
    lock.unlock();
    // The swap freed the whole group's room, so every blocked Add may retry.
    space_.notify_all();
    commitGroup(group);
    lock.lock();
  }
}

void PackageFileCommitter::commitGroup(std::vector<Entry>& group) {
  // One syncfs for each file system of the group, through a file on it.
  std::vector<std::pair<dev_t, std::exception_ptr>> flushed;
  for (const Entry& entry : group) {
    bool seen = false;
    for (const auto& done : flushed) seen = seen || done.first == entry.device;
    if (seen) continue;
    std::exception_ptr error;
    if (const std::error_code ec = disk_.SyncFileSystem(entry.file->Fd())) {
      error = std::make_exception_ptr(PathError("syncfs", entry.file->Name(), ec));
    }
    // Kept per device: a failed flush abandons only the files on that file system.
    flushed.emplace_back(entry.device, error);
  }
  for (Entry& entry : group) {
    std::exception_ptr error;
    for (const auto& done : flushed) {
      if (done.first == entry.device) error = done.second;
    }
    if (!error) {
      try {
        entry.file->Commit();
      } catch (...) {
        error = std::current_exception();
      }
    }
    if (error) fail(entry, error);
  }
}

void PackageFileCommitter::fail(Entry& entry, const std::exception_ptr& error) {
  entry.file->Abandon();
  DS_LOG_ERROR(logger, "Download of {} failed: {}", entry.label, DescribeError(error));
  std::lock_guard lock(mu_);
  if (!error_) error_ = error;
}

}  // namespace depotsync::mirror
