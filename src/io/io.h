// Byte-stream interfaces shared by every package that moves file or network
// content: the downloader writes into a Writer, verifiers and progress counters
// wrap Readers and Writers, parsers read from a Reader. Failures throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace depotsync::io {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes into `buf`; returns 0 only at the end of the stream.
  virtual std::size_t Read(void* buf, std::size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all `n` bytes or throws.
  virtual void Write(const void* buf, std::size_t n) = 0;
};

enum class Whence { kStart, kCurrent, kEnd };

class Seeker {
 public:
  virtual ~Seeker() = default;
  // Moves the position; returns the new offset from the start.
  virtual std::int64_t Seek(std::int64_t offset, Whence whence) = 0;
};

class ReadSeeker : public Reader, public Seeker {};

// Reads an in-memory string (a view: the text must outlive the reader).
class StringReader : public ReadSeeker {
 public:
  explicit StringReader(std::string_view text) : text_(text) {}
  std::size_t Read(void* buf, std::size_t n) override;
  std::int64_t Seek(std::int64_t offset, Whence whence) override;

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Collects everything written into a string (for small bodies such as index files).
class StringWriter : public Writer {
 public:
  void Write(const void* buf, std::size_t n) override {
    text_.append(static_cast<const char*>(buf), n);
  }
  const std::string& str() const { return text_; }
  std::string& str() { return text_; }

 private:
  std::string text_;
};

// Discards what is written.
class DiscardWriter : public Writer {
 public:
  void Write(const void*, std::size_t) override {}
};

// A file opened read-only by path; closed on destruction. Throws PathError
// ("open <path>: ...") when it cannot be opened.
class FileReader : public ReadSeeker {
 public:
  explicit FileReader(const std::string& path);
  // `relative` opened below the open directory `dir_fd` (only that part of the
  // path is walked); `path`, the whole path, names the file in errors.
  FileReader(int dir_fd, const std::string& relative, std::string path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  std::size_t Read(void* buf, std::size_t n) override;
  std::int64_t Seek(std::int64_t offset, Whence whence) override;
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Copies `src` to `dst` through a fixed buffer; returns the bytes copied.
std::int64_t Copy(Writer& dst, Reader& src);

// Reads a whole stream into a string (only for small metadata).
std::string ReadAll(Reader& src);

}  // namespace depotsync::io
