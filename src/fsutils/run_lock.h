// One run per mirror directory: a command that writes into a mirror holds an
// exclusive flock on a file in it for its whole run. The kernel drops the lock
// when the process ends however it ends, so a killed run never leaves a stale
// lock behind. The file itself stays: were it removed, a run still holding the
// old inode and a run locking a new one would both believe they are alone.
#pragma once

#include <optional>
#include <string>

#include "errors/error.h"
#include "fsutils/fsutils.h"

namespace depotsync::fsutils {

// The lock file's name in the mirror directory. A dot file beside the
// repositories: directory walks of the mirror look for repositories only.
inline constexpr const char* kRunLockName = ".depotsync.lock";

// The exit status of a run that found its directory in use.
inline constexpr int kRunLockedStatus = 255;

// Another run holds the directory's lock. Text: "another depotsync run (pid N)
// is using DIR", with "pid unknown" when the holder's pid could not be read.
// An outcome rather than a misuse: no usage text goes with it.
class RunLockedError : public ExitStatusError {
 public:
  RunLockedError(std::string dir, std::optional<long> pid);
  const std::string& dir() const { return dir_; }
  const std::optional<long>& pid() const { return pid_; }

 private:
  std::string dir_;
  std::optional<long> pid_;
};

class RunLock {
 public:
  // Opens `dir`/kRunLockName, creating it with mode 0644. A symbolic link or
  // anything but a regular file at that name is refused (PathError), never
  // followed: a planted link must not make us create or truncate a file
  // elsewhere. The directory must exist.
  explicit RunLock(std::string dir);

  // Takes the lock without waiting and writes this process's pid into the
  // file; false when another open file description holds it.
  bool TryLock();
  // The pid the holder wrote, if the file holds one.
  std::optional<long> HolderPid() const;
  // The error to report while another run holds the lock.
  RunLockedError Held() const { return {dir_, HolderPid()}; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string path_;
  UniqueFd fd_;  // closing it releases the lock
};

}  // namespace depotsync::fsutils
