// A Disk that fails chosen calls of one kind with a chosen errno and passes
// every other call to the real disk. It counts the calls of each kind; safe to
// use from several threads.
#pragma once

#include <array>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>

#include "fsutils/disk.h"

namespace depotsync::testsupport {

class FaultyDisk final : public fsutils::Disk {
 public:
  enum class Call { kSyncData, kSyncFileSystem, kSyncDirectory, kRename };

  // Once `succeed` calls of `call` went through, the next `fail` of them fail
  // with `error` (by default every later one).
  FaultyDisk(Call call, int error, int succeed = 0, int fail = std::numeric_limits<int>::max())
      : call_(call), error_(error), succeed_(succeed), fail_(fail) {}

  static const char* Name(Call call) {
    switch (call) {
      case Call::kSyncData:
        return "fdatasync";
      case Call::kSyncFileSystem:
        return "syncfs";
      case Call::kSyncDirectory:
        return "fsync of a directory";
      case Call::kRename:
        return "rename";
    }
    return "?";
  }

  // How many calls of `call` were made, failed ones included.
  int Calls(Call call) const {
    std::lock_guard lock(mu_);
    return calls_[static_cast<std::size_t>(call)];
  }

  std::error_code SyncData(int fd) override {
    return Fails(Call::kSyncData) ? Error() : real().SyncData(fd);
  }
  std::error_code SyncFileSystem(int fd) override {
    return Fails(Call::kSyncFileSystem) ? Error() : real().SyncFileSystem(fd);
  }
  std::error_code SyncDirectory(const std::string& dir) override {
    return Fails(Call::kSyncDirectory) ? Error() : real().SyncDirectory(dir);
  }
  std::error_code Rename(const std::string& from, const std::string& to) override {
    return Fails(Call::kRename) ? Error() : real().Rename(from, to);
  }

 private:
  static fsutils::Disk& real() { return fsutils::RealDisk(); }
  std::error_code Error() const { return {error_, std::generic_category()}; }
  bool Fails(Call call) {
    std::lock_guard lock(mu_);
    const int made = calls_[static_cast<std::size_t>(call)]++;
    return call == call_ && made >= succeed_ && made - succeed_ < fail_;
  }

  const Call call_;
  const int error_;
  const int succeed_;
  const int fail_;
  mutable std::mutex mu_;
  std::array<int, 4> calls_{};
};

}  // namespace depotsync::testsupport
