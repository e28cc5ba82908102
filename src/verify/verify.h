// Digest checks of streamed data: Writer hashes a download as it is written,
// Reader hashes an existing file. The digest is computed in the same pass that
// moves the data; nothing is read twice.
#pragma once

#include <cstdint>
#include <memory>

#include "errors/error.h"
#include "io/io.h"
#include "verify/digest.h"
#include "verify/hash_pipeline.h"

namespace depotsync::verify {

// "digest mismatch: expected <hex> != actual <hex>" (lower-case hexadecimal).
class DigestMismatchError : public Error {
 public:
  DigestMismatchError(Bytes expected, Bytes actual);
  const Bytes& expected() const { return expected_; }
  const Bytes& actual() const { return actual_; }

 private:
  Bytes expected_;
  Bytes actual_;
};

// "size mismatch: expected <n> bytes != actual <m> bytes", or, for a stream cut
// off as soon as it grew past the expected size, "size mismatch: expected <n>
// bytes, received more".
class SizeMismatchError : public Error {
 public:
  SizeMismatchError(std::int64_t expected, std::int64_t actual);
  std::int64_t expected() const { return expected_; }
  // The bytes received when the mismatch was noticed.
  std::int64_t actual() const { return actual_; }

 private:
  std::int64_t expected_;
  std::int64_t actual_;
};

// SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512. None and MD5 are refused.
bool Supported(DigestAlgorithm algorithm);

// Hashes all of `source` and compares the digest with `expected` in constant
// time. Returns on a match; throws DigestMismatchError on a mismatch (also when
// the lengths differ), Error("unsupported hash") before reading anything for an
// unsupported algorithm, and the source's read error unchanged.
void Reader(io::Reader& source, DigestAlgorithm algorithm, const Bytes& expected);

// A writer that passes every chunk to `destination` first and, once that write
// succeeded, into the digest. Close() compares the digest of everything written
// with `expected`; it neither closes nor flushes the destination, which the
// caller still owns (and commits or abandons on Close's result).
class Writer : public io::Writer {
 public:
  // Throws Error("unsupported hash") for none, MD5 or an unknown algorithm.
  Writer(io::Writer& destination, DigestAlgorithm algorithm, Bytes expected);
  // The check of a metadata file as its index lists it: the size when
  // `expected_size` > 0 (a longer stream fails at its first byte too many) and
  // the digest when `algorithm` is not none. MD5 is accepted, as the up-to-date
  // test of metadata accepts it: an old index may list nothing else, and the
  // check guards against damaged or stale files, while the index itself is
  // what is trusted.
  static Writer Listed(io::Writer& destination, std::int64_t expected_size,
                       DigestAlgorithm algorithm, Bytes expected);

  // Throws the destination's error; the digest then never sees the chunk.
  void Write(const void* buf, std::size_t n) override;
  // Throws DigestMismatchError when the digest differs.
  void Close();

 private:
  Writer(io::Writer& destination, std::unique_ptr<HashPipeline> hash, Bytes expected,
         std::int64_t expected_size);

  io::Writer& destination_;
  std::unique_ptr<HashPipeline> hash_;  // null: no digest stated
  Bytes expected_;
  std::int64_t expected_size_ = 0;  // 0 or less: not stated
  std::int64_t written_ = 0;
};

}  // namespace depotsync::verify
