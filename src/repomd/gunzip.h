// gzip decompression for the primary files.
#pragma once

#include <cstddef>
#include <memory>

#include "io/io.h"

namespace depotsync::repomd {

// The decompressed content of a gzip stream read from `src`. Concatenated
// members are one stream. A stream that does not start with a gzip header
// throws "gzip: invalid header"; a cut-off stream throws "unexpected EOF".
class GzipReader : public io::Reader {
 public:
  explicit GzipReader(io::Reader& src);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  std::size_t Read(void* buf, std::size_t n) override;

 private:
  struct State;
  io::Reader& src_;
  std::unique_ptr<State> state_;
};

}  // namespace depotsync::repomd
