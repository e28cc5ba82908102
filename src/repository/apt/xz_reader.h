// xz decompression for the compressed Packages indexes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "io/io.h"

namespace depotsync::repository::apt {

// The most memory the xz decoder may take: the dictionary of `xz -9` needs 64 MiB,
// so a stream that asks for more is refused rather than allocated.
inline constexpr std::uint64_t kXzMemoryLimit = std::uint64_t{128} << 20;

// The decompressed content of an xz stream read from `src`. Concatenated
// streams are one. A stream that does not start with the xz magic throws
// "xz: invalid header"; a damaged one "xz: corrupt input"; a cut-off one
// "unexpected EOF"; one whose decoder needs more than kXzMemoryLimit
// "xz: the stream needs more memory than allowed".
class XzReader : public io::Reader {
 public:
  explicit XzReader(io::Reader& src);
  ~XzReader() override;
  XzReader(const XzReader&) = delete;
  XzReader& operator=(const XzReader&) = delete;

  std::size_t Read(void* buf, std::size_t n) override;

 private:
  struct State;
  io::Reader& src_;
  std::unique_ptr<State> state_;
};

// `src` as the index it holds: gzip and xz streams decompressed, told by their
// magic bytes (the file name plays no part), anything else read as it is.
class IndexReader : public io::Reader {
 public:
  explicit IndexReader(io::Reader& src);
  ~IndexReader() override;
  IndexReader(const IndexReader&) = delete;
  IndexReader& operator=(const IndexReader&) = delete;

  std::size_t Read(void* buf, std::size_t n) override;

 private:
  class Head;
  std::unique_ptr<Head> head_;
  std::unique_ptr<io::Reader> decoded_;
};

}  // namespace depotsync::repository::apt
