// The few file-system calls that decide whether a commit is durable and in
// place: flushing a file's data, flushing a whole file system, flushing a
// directory, renaming. The atomic file, the journal and the committer of new
// package files make them through a Disk, so that a test can hand in one that
// fails a chosen call with a chosen error. The bytes themselves are written
// with plain write(2): the interface costs one virtual call per flush or
// rename, never one per byte.
// Every commit uses RealDisk() unless a test passes another one
// (tests/support/faulty_disk.h fails chosen calls with a chosen errno). Disk
// lives in fsutils, the lowest floor, below transaction/ and mirror/ that use it.
#pragma once

#include <string>
#include <system_error>

namespace depotsync::fsutils {

class Disk {
 public:
  virtual ~Disk() = default;

  // Each returns the call's error, or an empty code when it succeeded.
  // fdatasync(2) of the open file `fd`.
  virtual std::error_code SyncData(int fd) = 0;
  // syncfs(2) of the file system that holds the open file `fd`.
  virtual std::error_code SyncFileSystem(int fd) = 0;
  // fsync(2) of the directory `dir` (opened for it), which makes the entries
  // renamed into it durable; the error of the open or of the flush.
  virtual std::error_code SyncDirectory(const std::string& dir) = 0;
  // rename(2), replacing a file at `to`.
  virtual std::error_code Rename(const std::string& from, const std::string& to) = 0;
};

// The operating system's calls: the Disk everything uses unless told otherwise.
Disk& RealDisk();

}  // namespace depotsync::fsutils
