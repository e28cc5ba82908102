/*
 * Moves bytes from memory or a file descriptor into a writer. Copy calls Read until it returns 0,
 * and ReadAll is Copy into a string. Each reader keeps one current position, which Read advances
 * and Seek moves, so a copy starts wherever the last call left it.
 */
#include "io/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "errors/error.h"

namespace depotsync::io {

std::size_t StringReader::Read(void* buf, std::size_t n) {
  std::size_t left = text_.size() - pos_;
  // With 10 bytes of text and pos_ at 8, a request for 5 copies 2, and the next call returns 0.
  std::size_t take = n < left ? n : left;
  std::memcpy(buf, text_.data() + pos_, take);
  pos_ += take;
  return take;
}

std::int64_t StringReader::Seek(std::int64_t offset, Whence whence) {
  std::int64_t base = 0;
  if (whence == Whence::kCurrent) base = static_cast<std::int64_t>(pos_);
  if (whence == Whence::kEnd) base = static_cast<std::int64_t>(text_.size());
  std::int64_t target = base + offset;
  if (target < 0) throw Error("seek: negative position");
  // Clamped so that text_.size() - pos_ in Read cannot wrap; after a seek past the end, Read
  // reports the end of the stream.
  pos_ = static_cast<std::size_t>(target) > text_.size() ? text_.size()
                                                         : static_cast<std::size_t>(target);
  return target;
}

FileReader::FileReader(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw PathError("open", path, LastSystemError());
}

FileReader::FileReader(int dir_fd, const std::string& relative, std::string path)
    : path_(std::move(path)) {
  fd_ = ::openat(dir_fd, relative.c_str(), O_RDONLY | O_CLOEXEC);
  // The parameter has been moved from, so the error takes the name from path_.
  if (fd_ < 0) throw PathError("open", path_, LastSystemError());
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t FileReader::Read(void* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    // A signal that interrupts the call before any data arrived is no failure; the read is
    // repeated.
    if (errno != EINTR) throw PathError("read", path_, LastSystemError());
  }
}

std::int64_t FileReader::Seek(std::int64_t offset, Whence whence) {
  int how = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  off_t pos = ::lseek(fd_, offset, how);
  if (pos < 0) throw PathError("seek", path_, LastSystemError());
  return pos;
}

std::int64_t Copy(Writer& dst, Reader& src) {
  std::vector<char> buf(std::size_t{128} * 1024);
  std::int64_t total = 0;
  for (;;) {
    std::size_t got = src.Read(buf.data(), buf.size());
    if (got == 0) return total;
    dst.Write(buf.data(), got);
    total += static_cast<std::int64_t>(got);
  }
}

std::string ReadAll(Reader& src) {
  StringWriter out;
  Copy(out, src);
  // The non-const str() refers to the local writer's text, so it is moved out, not copied.
  return std::move(out.str());
}

}  // namespace depotsync::io
