// The check of a cached blob while it is pushed: its bytes are hashed on their
// way to the destination, so that a blob damaged on disk is found by the push
// that sends it, without a second read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "io/io.h"

namespace depotsync::registry {

// A cached blob whose content does not match its digest; the push removed its
// file, so that the next pull fetches it again.
// Text: "cached blob <path> does not match its digest <digest>: removed from the cache".
class CorruptBlobError : public Error {
 public:
  CorruptBlobError(std::string digest, std::string path);
  std::string Digest;
  std::string Path;
};

// Reads `source` (a blob file of `size` bytes as its manifest states) and hashes
// what is read; a file that ends before `size` bytes fails the read. A seek to the start begins the
// hash again (every attempt of an upload sends the blob from its first byte); any other seek ends
// the check.
class BlobDigestCheck : public io::ReadSeeker {
 public:
  // Throws the digest parser's error for a digest it cannot check.
  BlobDigestCheck(io::ReadSeeker& source, std::string_view digest, std::int64_t size);
  ~BlobDigestCheck() override;
  BlobDigestCheck(const BlobDigestCheck&) = delete;
  BlobDigestCheck& operator=(const BlobDigestCheck&) = delete;

  std::size_t Read(void* buf, std::size_t n) override;
  std::int64_t Seek(std::int64_t offset, io::Whence whence) override;
  // Whether the last attempt read the whole file and its content does not
  // match the digest.
  bool Mismatched();

 private:
  struct Hash;
  io::ReadSeeker& source_;
  std::int64_t size_;
  std::int64_t length_ = 0;  // of the file
  std::unique_ptr<Hash> hash_;
};

}  // namespace depotsync::registry
