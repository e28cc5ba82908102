// Digest checks of streamed data: Writer hashes a download as it is written,
// Reader hashes an existing file. The digest is computed in the same pass that
// moves the data; nothing is read twice.
#pragma once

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

  // Throws the destination's error; the digest then never sees the chunk.
  void Write(const void* buf, std::size_t n) override;
  // Throws DigestMismatchError when the digest differs.
  void Close();

 private:
  io::Writer& destination_;
  std::unique_ptr<HashPipeline> hash_;
  Bytes expected_;
};

}  // namespace depotsync::verify
