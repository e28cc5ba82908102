// Helpers of the package transfer (the RemoteRepo members Mirror,
// neededPackages, the transfer steps, fetchPackageFile and MirrorPackage live in
// package_transfer.cpp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fsutils/fsutils.h"
#include "transaction/atomic/file.h"

namespace depotsync::mirror {

// Moves verified new package files into place in groups: one syncfs per file
// system makes the data of every file of a group durable, then each is renamed
// to its final name. A crash therefore never leaves a final name with
// incomplete content, and the cost of flushing is shared by the files of a
// group instead of one fdatasync per file. A group holds the files that finish
// within kGroupDelay of its first one (at most the group size). Each syncfs
// also commits the file system's journal, which stalls the workers' file
// creations and renames: with groups of 256 files within 50 ms a 100,000-file
// mirror flushed ~850 times and spent a third of its time on it; groups of up
// to 4,096 within 500 ms flush ~100 times. Files are renamed in the committer's
// own thread while the workers go on fetching.
class PackageFileCommitter {
 public:
  static constexpr std::chrono::milliseconds kGroupDelay{500};
  // The largest group. Every waiting file holds a descriptor, and a group may
  // fill while the one before it is committed: a group takes at most a quarter
  // of the process's descriptors.
  static constexpr std::size_t kGroupMax = 4096;
  static constexpr std::size_t kGroupMin = 16;
  // The group size for a limit of `open_files` descriptors.
  static std::size_t GroupSizeFor(std::uint64_t open_files);

  // Groups of at most `group_size` files; also the most files waiting at once:
  // Add waits while a full group waits for the committer. The file systems are
  // flushed through `disk`; each file renames through the disk it was opened with.
  explicit PackageFileCommitter(std::size_t group_size = GroupSizeFor(fsutils::OpenFileLimit()),
                                fsutils::Disk& disk = fsutils::RealDisk());
  // Finishes (an error is then only logged).
  ~PackageFileCommitter();
  PackageFileCommitter(const PackageFileCommitter&) = delete;
  PackageFileCommitter& operator=(const PackageFileCommitter&) = delete;

  // Takes a written, verified, still open atomic file (opened without data
  // sync); `label` names it in the log. Throws PathError when the file's file
  // system cannot be told (the caller then abandons the file).
  void Add(std::shared_ptr<transaction::atomic::File> file, std::string label);
  // Commits what waits at once, waits until every added file was flushed and
  // renamed (or abandoned after a failure) and throws the first failure.
  void Finish();

 private:
  struct Entry {
    std::shared_ptr<transaction::atomic::File> file;
    std::string label;
    dev_t device;  // the file system that one syncfs must flush
  };
  void run();
  void commitGroup(std::vector<Entry>& group);
  void fail(Entry& entry, const std::exception_ptr& error);

  std::mutex mu_;
  std::condition_variable cv_;     // wakes the committer
  std::condition_variable space_;  // wakes an Add waiting for room
  std::vector<Entry> ready_;
  std::chrono::steady_clock::time_point first_;  // when the first of ready_ came
  bool closing_ = false;
  std::exception_ptr error_;
  const std::size_t group_size_;
  fsutils::Disk& disk_;
  std::thread thread_;  // last: it starts once the members above are set
};

}  // namespace depotsync::mirror
