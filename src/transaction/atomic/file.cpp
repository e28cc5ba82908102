/*
 * Builds files under a random temporary name beside the final one and puts them in place by a
 * rename. Data passes through create or link, write, flush, close and rename in that order, so a
 * final name is given only after the flush, where flushing is on. Three fields steer the methods:
 * a negative descriptor means closed, renamed_ means finished by either Commit or Abandon, and a
 * kept flush error bars every later commit. The destructor abandons whatever is still unfinished.
 * The free functions recognise leftover temporary names and wrap the whole sequence for small
 * texts.
 */
#include "transaction/atomic/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <random>
#include <string>

#include "errors/error.h"
#include "strutil/strutil.h"

namespace depotsync::transaction::atomic {

namespace {

class FileErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "file"; }
  std::string message(int) const override { return "file already closed"; }
};

// Writeback of a large file is started every this many bytes, so the flush
// before the rename only waits for the tail instead of the whole file.
constexpr std::int64_t kWritebackStep = 8 << 20;

// Each thread seeds its own engine, so concurrent callers need no lock. Two threads or processes
// may still draw the same number; the create or link then fails with EEXIST and the caller draws
// again.
std::uint32_t RandomSuffix() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<std::uint32_t>(engine());
}

// Splits at the last "/": "a/b/c.xml" -> {"a/b/", "c.xml"}; "c.xml" -> {"", "c.xml"}.
std::pair<std::string, std::string> SplitName(const std::string& name) {
  auto slash = name.rfind('/');
  if (slash == std::string::npos) return {"", name};
  return {name.substr(0, slash + 1), name.substr(slash + 1)};
}

// Removes `dirs` (a file's directories, outermost first) that are empty,
// innermost first; never throws.
void RemoveEmptyDirectories(const std::vector<std::string>& dirs) noexcept {
  // The results are ignored on purpose: rmdir refuses a directory that is not empty, so one that
  // another writer has meanwhile used stays, and so do its parents.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(it->c_str());
}

// Creates `dir` (given with its trailing slash) and its missing parents with
// mode 0777 less the umask; returns those it created, outermost first. On a
// failure the ones it created are removed again.
std::vector<std::string> MakeDirectories(const std::string& dir) {
  std::vector<std::string> missing;  // innermost first
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  // Walks up until something exists. For "a/b/c/" with only "a" present, missing becomes "a/b/c",
  // "a/b"; the second loop runs it backwards so that each parent is made before its child.
  for (;;) {
    struct stat st {};
    if (::stat(d.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        throw PathError("mkdir", d, std::make_error_code(std::errc::not_a_directory));
      }
      break;
    }
    if (errno != ENOENT) throw PathError("mkdir", d, LastSystemError());
    missing.push_back(d);
    const auto slash = d.rfind('/');
    // The parent would be the current directory or the root, so there is nothing further up to
    // create.
    if (slash == std::string::npos || slash == 0) break;
    d.resize(slash);
    while (d.size() > 1 && d.back() == '/') d.pop_back();
  }
  std::vector<std::string> made;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) {
      // Only directories this call made are recorded. One that appeared between the stat and the
      // mkdir (EEXIST) belongs to someone else and must not be removed on a failure.
      made.push_back(*it);
    } else if (errno != EEXIST) {
      // Built before the cleanup, because the rmdir calls may overwrite errno.
      const PathError error("mkdir", *it, LastSystemError());
      RemoveEmptyDirectories(made);
      throw error;
    }
  }
  return made;
}

}  // namespace

const std::error_category& FileCategory() {
  // Error categories compare by address, so there has to be exactly one instance for ErrClosed()
  // to equal itself across calls.
  static const FileErrorCategory category;
  return category;
}

// The value must not be 0, since an error_code with value 0 tests as no error.
std::error_code ErrClosed() { return {1, FileCategory()}; }

bool IsClosed(const std::exception& error) {
  if (auto* path_error = dynamic_cast<const PathError*>(&error)) {
    return path_error->code() == ErrClosed();
  }
  if (auto* system_error = dynamic_cast<const std::system_error*>(&error)) {
    return system_error->code() == ErrClosed();
  }
  return false;
}

bool IsClosed(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return IsClosed(e);
  } catch (...) {
    return false;
  }
}

// Tries each possible suffix length, the longest suffix first. "pkg1042" gives "pkg" (suffix
// 1042), skips 042 for its leading zero, then gives "pkg10" (42) and "pkg104" (2). A name without
// trailing digits gives an empty list.
std::vector<std::string_view> TempNameBases(std::string_view name) {
  constexpr std::size_t kMaxDigits = 10;  // 4294967295
  std::vector<std::string_view> bases;
  std::size_t digits = 0;
  while (digits < name.size() && digits <= kMaxDigits &&
         strutil::IsDigit(name[name.size() - 1 - digits])) {
    ++digits;
  }
  for (std::size_t n = std::min(digits, kMaxDigits); n > 0; --n) {
    const std::string_view suffix = name.substr(name.size() - n);
    // The base must not be empty, and a lone "0" is a valid suffix although longer ones may not
    // start with 0. At most ten digits reach stoull, so it cannot overflow; 4294967296 is refused
    // by the comparison.
    if (n < name.size() && (n == 1 || suffix.front() != '0') &&
        std::stoull(std::string(suffix)) <= std::numeric_limits<std::uint32_t>::max()) {
      bases.push_back(name.substr(0, name.size() - n));
    }
  }
  return bases;
}

bool LooksUnfinished(std::string_view name, const struct stat& st) {
  // The mask includes the set-id and sticky bits, so only a mode of exactly 0600 matches.
  return S_ISREG(st.st_mode) && (st.st_mode & 07777) == kTempMode && !TempNameBases(name).empty();
}

std::shared_ptr<File> File::Open(const std::string& final_name, OpenOptions options) {
  auto [dir, base] = SplitName(final_name);
  // The directory is made only when the create finds it missing: most files go
  // into a directory that exists, and testing it first costs a path walk each.
  bool made = dir.empty();
  std::vector<std::string> made_dirs;
  for (;;) {
    std::string temp_name = dir + base + std::to_string(RandomSuffix());
    // O_EXCL makes the create fail on any existing entry, a symbolic link included, so a drawn
    // name never opens somebody else's file.
    int fd = ::open(temp_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kTempMode);
    if (fd >= 0) {
      std::shared_ptr<File> file(new File(final_name, std::move(temp_name), fd, options));
      file->made_dirs_ = std::move(made_dirs);
      return file;
    }
    if (errno == EEXIST) continue;
    if (errno == EINTR) continue;
    // The flag allows one attempt at making the directory. If it is missing again afterwards, the
    // error is reported instead of looping; a name without a directory part starts with the flag
    // set.
    if ((errno == ENOENT || errno == ENOTDIR) && !made) {
      made_dirs = MakeDirectories(dir);
      made = true;
      continue;
    }
    const PathError error("open", temp_name, LastSystemError());
    RemoveEmptyDirectories(made_dirs);
    throw error;
  }
}

std::shared_ptr<File> File::Link(const std::string& source, const std::string& final_name,
                                 OpenOptions options) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) throw PathError("link", source, LastSystemError());
  if (!S_ISREG(st.st_mode)) {
    throw PathError("link", source, std::make_error_code(std::errc::invalid_argument),
                    "not a regular file");
  }
  auto [dir, base] = SplitName(final_name);
  bool made = dir.empty();
  std::vector<std::string> made_dirs;
  for (;;) {
    std::string temp_name = dir + base + std::to_string(RandomSuffix());
    // Without AT_SYMLINK_FOLLOW: the source was tested to be no link above.
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, temp_name.c_str(), 0) == 0) {
      // A descriptor of -1 marks the file as closed from the start: reads and writes throw
      // ErrClosed(), while Commit accepts it and goes on to the rename.
      std::shared_ptr<File> file(new File(final_name, std::move(temp_name), -1, options));
      file->made_dirs_ = std::move(made_dirs);
      return file;
    }
    if (errno == EEXIST || errno == EINTR) continue;
    if ((errno == ENOENT || errno == ENOTDIR) && !made) {
      made_dirs = MakeDirectories(dir);
      made = true;
      continue;
    }
    // These errors say that this pair cannot be linked (another file system, links refused or
    // unsupported, link count exhausted), so the copy below takes over. Any other error is final.
    if (errno == EXDEV || errno == EPERM || errno == EMLINK || errno == EOPNOTSUPP) break;
    const std::error_code code = LastSystemError();
    std::string both = source;
    both.append(" ").append(temp_name);
    const PathError error("link", both, code);
    RemoveEmptyDirectories(made_dirs);
    throw error;
  }
  std::shared_ptr<File> copy = Open(final_name, options);
  // Open found these directories already present and did not list them. They go in front to keep
  // the outermost-first order that cleanup relies on.
  copy->made_dirs_.insert(copy->made_dirs_.begin(), made_dirs.begin(), made_dirs.end());
  try {
    io::FileReader in(source);
    io::Copy(*copy, in);
  } catch (...) {
    copy->Abandon();
    throw;
  }
  return copy;
}

File::File(std::string final_name, std::string temp_name, int fd, OpenOptions options)
    : final_name_(std::move(final_name)),
      temp_name_(std::move(temp_name)),
      fd_(fd),
      options_(options) {}

File::~File() {
  Abandon();
  CloseQuietly();
}

int File::CheckedFd(const char* op) const {
  if (fd_ < 0) throw PathError(op, temp_name_, ErrClosed());
  return fd_;
}

// The descriptor is forgotten before close runs, so a repeated call gets ErrClosed() and cannot
// close a number the process has since reused for another file.
std::error_code File::CloseQuietly() noexcept {
  if (fd_ < 0) return ErrClosed();
  int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error; never retry.
  if (::close(fd) != 0 && errno != EINTR) return LastSystemError();
  return {};
}

void File::Close() {
  CheckedFd("close");
  // If the flush throws, the descriptor stays open and the file unfinished, so Abandon can still
  // close and remove it.
  if (dirty_ && options_.sync_data) Sync();
  std::error_code ec = CloseQuietly();
  if (ec) throw PathError("close", temp_name_, ec);
}

void File::Sync() {
  const int fd = CheckedFd("sync");
  // Once a flush failed, the kernel may have dropped the dirty pages and report
  // the next flush of the descriptor as a success: the first failure stands.
  if (!sync_error_) sync_error_ = options_.disk->SyncData(fd);
  if (sync_error_) throw PathError("sync", temp_name_, sync_error_);
  // Reached only after a successful flush, so a Close that follows does not flush the same data
  // again.
  dirty_ = false;
}

void File::Commit() {
  if (renamed_) throw PathError("commit", final_name_, ErrClosed());
  // Data that did not reach the device never gets the final name.
  if (sync_error_) throw PathError("sync", temp_name_, sync_error_);
  // The mode is set while the file still has its temporary name, so it never appears under the
  // final name with 0600. A file without a descriptor is changed by name; if it is a hard link,
  // the source shares the inode and gets the mode too.
  if (commit_mode_) {
    const int rc =
        fd_ >= 0 ? ::fchmod(fd_, *commit_mode_) : ::chmod(temp_name_.c_str(), *commit_mode_);
    if (rc != 0) throw PathError("chmod", temp_name_, LastSystemError());
  }
  try {
    Close();
  } catch (const PathError& e) {
    // A file closed beforehand is the normal case for a journal, which closes all its files before
    // the first rename.
    if (!IsClosed(e)) throw;
  }
  if (const std::error_code ec = options_.disk->Rename(temp_name_, final_name_)) {
    throw PathError("rename", temp_name_ + " " + final_name_, ec);
  }
  // Set only after the rename succeeded. After a failed one Commit can be tried again, and Abandon
  // still removes the temporary file.
  renamed_ = true;
}

void File::Abandon() noexcept {
  if (renamed_) return;
  std::error_code ec = CloseQuietly();
  // A close error ends this call with the file unfinished. The next call, at the latest the
  // destructor's, finds the descriptor closed and goes on to the unlink.
  if (ec && ec != ErrClosed()) return;
  if (::unlink(temp_name_.c_str()) != 0 && errno != ENOENT) return;
  renamed_ = true;
}

void File::CommitOrAbandon(const std::exception_ptr& error) {
  if (!error) {
    Commit();
    return;
  }
  Abandon();
  std::rethrow_exception(error);
}

void File::Chperms(mode_t mode) {
  if (::fchmod(CheckedFd("chmod"), mode) != 0) {
    throw PathError("chmod", temp_name_, LastSystemError());
  }
}

void File::Chown(uid_t uid, gid_t gid) {
  if (::fchown(CheckedFd("chown"), uid, gid) != 0) {
    throw PathError("chown", temp_name_, LastSystemError());
  }
}

std::size_t File::Read(void* buf, std::size_t n) {
  int fd = CheckedFd("read");
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    // A short count is passed on as it is, and 0 means the end of the file; only an interrupted
    // call is repeated.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw PathError("read", temp_name_, LastSystemError());
  }
}

std::size_t File::ReadAt(void* buf, std::size_t n, std::int64_t offset) {
  int fd = CheckedFd("read");
  for (;;) {
    ssize_t got = ::pread(fd, buf, n, offset);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw PathError("read", temp_name_, LastSystemError());
  }
}

void File::Write(const void* buf, std::size_t n) {
  int fd = CheckedFd("write");
  const char* p = static_cast<const char*>(buf);
  // The kernel may take only part of the data: if 4 of 10 bytes are written, the next round passes
  // the remaining 6. The file is marked dirty after each part, so bytes written before a later
  // failure still count as unflushed.
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw PathError("write", temp_name_, LastSystemError());
    }
    p += put;
    n -= static_cast<std::size_t>(put);
    dirty_ = true;
    StartWriteback(put);
  }
}

void File::WriteAt(const void* buf, std::size_t n, std::int64_t offset) {
  int fd = CheckedFd("write");
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t put = ::pwrite(fd, p, n, offset);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw PathError("write", temp_name_, LastSystemError());
    }
    p += put;
    n -= static_cast<std::size_t>(put);
    // pwrite leaves the file position alone, so the offset has to be advanced by hand after a
    // partial write.
    offset += put;
    dirty_ = true;
    StartWriteback(put);
  }
}

void File::StartWriteback(std::int64_t written) {
  if (!options_.sync_data) return;
  unflushed_ += written;
  if (unflushed_ < kWritebackStep) return;
  // Counting restarts at 0 and any excess is dropped: with writes of 3 MiB the third reaches 9
  // MiB, passes the 8 MiB step and starts a writeback.
  unflushed_ = 0;
  // Only a hint to start writing the dirty pages back now, while the data keeps
  // coming; the fdatasync before the rename is what guarantees durability, so a
  // failure here is ignored.
  ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

std::int64_t File::Seek(std::int64_t offset, io::Whence whence) {
  int fd = CheckedFd("seek");
  int how = whence == io::Whence::kStart     ? SEEK_SET
            : whence == io::Whence::kCurrent ? SEEK_CUR
                                             : SEEK_END;
  off_t pos = ::lseek(fd, offset, how);
  if (pos < 0) throw PathError("seek", temp_name_, LastSystemError());
  return pos;
}

void File::Truncate(std::int64_t size) {
  if (::ftruncate(CheckedFd("truncate"), size) != 0) {
    throw PathError("truncate", temp_name_, LastSystemError());
  }
  // A changed size needs a flush as much as written bytes do, even when nothing was written.
  dirty_ = true;
}

struct stat File::Stat() const {
  struct stat st {};
  if (::fstat(CheckedFd("stat"), &st) != 0) throw PathError("stat", temp_name_, LastSystemError());
  return st;
}

void WriteFile(const std::string& final_name, std::string_view text, mode_t mode,
               OpenOptions options) {
  // Opened outside the try block: if this throws there is no file yet to abandon.
  std::shared_ptr<File> file = Open(final_name, options);
  std::exception_ptr error;
  try {
    file->ChpermsOnCommit(mode);
    file->WriteString(text);
  } catch (...) {
    error = std::current_exception();
  }
  file->CommitOrAbandon(error);
}

}  // namespace depotsync::transaction::atomic
