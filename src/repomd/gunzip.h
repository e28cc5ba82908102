// gzip decompression for the primary files, and a read-ahead stage that runs
// the decompression on its own thread so that inflating and XML parsing of a
// large primary file overlap.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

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

// Reads `src` on a background thread into a few fixed buffers; Next hands them
// out in order. The source's exception is rethrown by Next at the point where
// it happened. Destruction stops the thread (it finishes the read in progress).
class ReadAhead {
 public:
  explicit ReadAhead(io::Reader& src, std::size_t chunk = std::size_t{256} * 1024, int buffers = 4);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next chunk, valid until the next call; empty at the end of the source.
  std::string_view Next();

 private:
  void run();
  std::size_t fill(char* buf);

  io::Reader& src_;
  const std::size_t chunk_;
  std::vector<std::unique_ptr<char[]>> buffers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> free_;                           // guarded by mu_
  std::deque<std::pair<int, std::size_t>> filled_;  // guarded by mu_
  bool done_ = false;                               // guarded by mu_
  bool stop_ = false;                               // guarded by mu_
  std::exception_ptr error_;                        // guarded by mu_
  int held_ = -1;                                   // the buffer the consumer holds
  std::thread thread_;
};

}  // namespace depotsync::repomd
