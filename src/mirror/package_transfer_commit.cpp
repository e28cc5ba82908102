#include <unistd.h>

#include "errors/error.h"
#include "logsetup/log.h"
#include "mirror/package_transfer.h"

namespace depotsync::mirror {
namespace {

const logsetup::Logger logger("depotsync.mirror");

}  // namespace

newFileCommitter::newFileCommitter() : thread_([this] { run(); }) {}

newFileCommitter::~newFileCommitter() {
  try {
    Finish();
  } catch (const std::exception& e) {
    DS_LOG_DEBUG(logger, "new package files: {}", e.what());
  }
}

void newFileCommitter::Add(std::shared_ptr<transaction::atomic::File> file, std::string label) {
  {
    std::lock_guard lock(mu_);
    ready_.push_back({std::move(file), std::move(label)});
  }
  cv_.notify_one();
}

void newFileCommitter::Finish() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
  std::exception_ptr error;
  std::swap(error, error_);
  if (error) std::rethrow_exception(error);
}

void newFileCommitter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return !ready_.empty() || closing_; });
    if (ready_.empty()) return;
    std::vector<Entry> group;
    group.swap(ready_);
    lock.unlock();
    commitGroup(group);
    lock.lock();
  }
}

void newFileCommitter::commitGroup(std::vector<Entry>& group) {
  std::exception_ptr flush_error;
  if (::syncfs(group.front().file->Fd()) != 0) {
    flush_error =
        std::make_exception_ptr(PathError("syncfs", group.front().file->Name(), LastSystemError()));
  }
  for (Entry& entry : group) {
    std::exception_ptr error = flush_error;
    if (!error) {
      try {
        entry.file->Commit();
      } catch (...) {
        error = std::current_exception();
      }
    }
    if (!error) continue;
    entry.file->Abandon();
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      DS_LOG_ERROR(logger, "Download of {} failed: {}", entry.label, e.what());
    }
    std::lock_guard lock(mu_);
    if (!error_) error_ = error;
  }
}

}  // namespace depotsync::mirror
