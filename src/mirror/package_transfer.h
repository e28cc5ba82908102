// Helpers of the package transfer (the RemoteRepo members Mirror, diff,
// mirrorPackages, downloadOne and MirrorPackage live in package_transfer.cpp).
#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transaction/atomic/file.h"

namespace depotsync::mirror {

// Moves verified new package files into place in groups: one syncfs makes the
// data of every file of a group durable, then each is renamed to its final
// name. A crash therefore never leaves a final name with incomplete content,
// and the cost of flushing is shared by the files that finished meanwhile
// instead of one fdatasync per file. Files are renamed in the committer's own
// thread, shortly after their digest test, while the workers go on fetching.
class newFileCommitter {
 public:
  newFileCommitter();
  // Finishes (an error is then only logged).
  ~newFileCommitter();
  newFileCommitter(const newFileCommitter&) = delete;
  newFileCommitter& operator=(const newFileCommitter&) = delete;

  // Takes a written, verified, still open atomic file (opened without data
  // sync); `label` names it in the log.
  void Add(std::shared_ptr<transaction::atomic::File> file, std::string label);
  // Waits until every added file was flushed and renamed (or abandoned after
  // a failure) and throws the first failure.
  void Finish();

 private:
  struct Entry {
    std::shared_ptr<transaction::atomic::File> file;
    std::string label;
  };
  void run();
  void commitGroup(std::vector<Entry>& group);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> ready_;
  bool closing_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace depotsync::mirror
