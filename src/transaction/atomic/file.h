// An atomic file: an open temporary file in the directory of its final name,
// renamed into place by Commit or removed by Abandon. Readers of the tree never
// see a half-written file under a final name; an interrupted run leaves only
// temporary files ("<base name><random decimal>") next to the final names.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fsutils/disk.h"
#include "io/io.h"

namespace depotsync::transaction::atomic {

// The "file already closed" error of the file layer: operations on a closed or
// finished file fail with a PathError carrying this code.
const std::error_category& FileCategory();
std::error_code ErrClosed();

// True when `error` is (or wraps one level of a PathError or std::system_error
// around) the "file already closed" error.
bool IsClosed(const std::exception& error);
bool IsClosed(const std::exception_ptr& error);

struct OpenOptions {
  // Flush the file's data to the device (fdatasync) before it is closed, so that
  // a crash after the rename never leaves a final name with incomplete content.
  // Only benchmarks and throw-away files turn this off.
  bool sync_data = true;
  // Where the data flush and the rename of the commit go (and the directory
  // flushes of a journal made with these options); never null. Tests give a
  // disk that fails them.
  fsutils::Disk* disk = &fsutils::RealDisk();
};

class File : public io::ReadSeeker, public io::Writer {
 public:
  // Creates the directory of `final_name` (and its parents) when missing and an
  // exclusive temporary file with mode 0600 next to it. Throws PathError, after
  // removing the directories it created.
  static std::shared_ptr<File> Open(const std::string& final_name, OpenOptions options = {});
  // A temporary name next to `final_name` that is a hard link of the regular
  // file `source` (never of a symbolic link), so the commit puts the same bytes
  // under a second name without copying them; where the file system cannot link
  // the two (another file system, no hard links) a copy of `source` instead.
  // The file has no open descriptor. Throws PathError.
  static std::shared_ptr<File> Link(const std::string& source, const std::string& final_name,
                                    OpenOptions options = {});

  // An unfinished file is abandoned when destroyed.
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const std::string& FinalName() const { return final_name_; }
  // The directories Open created for the file (they did not exist before),
  // outermost first; empty when its directory was there.
  const std::vector<std::string>& MadeDirectories() const { return made_dirs_; }
  // The temporary path.
  const std::string& Name() const { return temp_name_; }
  int Fd() const { return fd_; }
  bool Finished() const { return renamed_; }

  // Closes (flushing the data first) and renames the temporary file to the final
  // name, replacing a file there. A file the caller already closed may still be
  // committed. After Commit or Abandon it throws PathError("commit", final name,
  // ErrClosed()). A rename failure leaves the file unfinished; after a failed
  // flush (here or in Sync) every commit throws that PathError("sync", ...).
  void Commit();
  // Closes and removes the temporary file; never throws. No effect once finished.
  void Abandon() noexcept;
  // Commit() when `error` is null; otherwise Abandon() and rethrow `error`.
  void CommitOrAbandon(const std::exception_ptr& error);
  // Permission bits of the temporary file, kept by the rename (0644 for mirrored files).
  void Chperms(mode_t mode);
  // The permission bits the file gets when Commit renames it. Until then it
  // keeps the 0600 of its creation, which is how a temporary file that a killed
  // process left behind is told from a finished file.
  void ChpermsOnCommit(mode_t mode) { commit_mode_ = mode; }

  // Ordinary file operations on the temporary file. They throw PathError; on a
  // closed file its code is ErrClosed().
  std::size_t Read(void* buf, std::size_t n) override;
  std::size_t ReadAt(void* buf, std::size_t n, std::int64_t offset);
  void Write(const void* buf, std::size_t n) override;
  void WriteAt(const void* buf, std::size_t n, std::int64_t offset);
  void WriteString(std::string_view text) { Write(text.data(), text.size()); }
  std::int64_t Seek(std::int64_t offset, io::Whence whence) override;
  void Truncate(std::int64_t size);
  struct stat Stat() const;
  void Chown(uid_t uid, gid_t gid);
  // Flushes written data to the device now. Calling it in the writing thread keeps
  // the flush off the thread that later commits. A failure is kept: every later
  // Sync and Commit throws it again.
  void Sync();
  // Flushes unsynced data (unless disabled) and closes the descriptor.
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  File(std::string final_name, std::string temp_name, int fd, OpenOptions options);
  int CheckedFd(const char* op) const;
  void StartWriteback(std::int64_t written);
  // Closes without flushing; returns the close error code (or ErrClosed()).
  std::error_code CloseQuietly() noexcept;

  std::string final_name_;
  std::string temp_name_;
  int fd_;
  OpenOptions options_;
  bool renamed_ = false;
  bool dirty_ = false;
  std::error_code sync_error_;  // the first failed flush; such a file is never committed
  std::optional<mode_t> commit_mode_;
  std::vector<std::string> made_dirs_;
  std::int64_t unflushed_ = 0;
};

// The base names whose temporary file could be called `name`: `name` less a
// trailing decimal that the random suffix could have written (at most the ten
// digits of an unsigned 32-bit value, no leading zero), longest base first.
std::vector<std::string_view> TempNameBases(std::string_view name);

// The mode a temporary file has from its creation until its commit.
inline constexpr mode_t kTempMode = 0600;

// Whether a directory entry named `name`, with `st` from lstat (so a link is
// never taken for a file), looks like a temporary file that no one finished: a
// regular file with kTempMode whose name ends in a suffix the random part could
// have written. Finished files have another mode (mirrored files 0644), so a
// final name that happens to end in digits is told apart by its mode.
bool LooksUnfinished(std::string_view name, const struct stat& st);

// The package-level spelling of File::Open.
inline std::shared_ptr<File> Open(const std::string& final_name, OpenOptions options = {}) {
  return File::Open(final_name, options);
}

// Writes `text` as the whole file `final_name` through a temporary file that
// gets `mode` at its commit: a reader sees the old file or the new one, never
// a part. Throws PathError; nothing is left behind then.
void WriteFile(const std::string& final_name, std::string_view text, mode_t mode,
               OpenOptions options = {});

}  // namespace depotsync::transaction::atomic
