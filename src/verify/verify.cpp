/*
 * Checks streamed bytes against a stated digest, a stated size or both, and reports a difference
 * by throwing. Reader pulls a source to its end through the pipeline's own buffer. Writer sits in
 * front of a destination and needs Close after the last chunk, since a short stream or a wrong
 * digest shows only there. StartHash refuses what Supported rejects, while Listed builds its
 * pipeline directly and so admits MD5.
 */
#include "verify/verify.h"

#include <string>

namespace depotsync::verify {

namespace {

std::unique_ptr<HashPipeline> StartHash(DigestAlgorithm algorithm) {
  if (!Supported(algorithm)) throw Error("unsupported hash");
  return std::make_unique<HashPipeline>(algorithm);
}

void Compare(const Bytes& expected, Bytes actual) {
  if (!ConstantTimeEqual(expected, actual)) throw DigestMismatchError(expected, std::move(actual));
}

}  // namespace

// The base message is built before the members take over the vectors, so it still reads both
// digests whole.
DigestMismatchError::DigestMismatchError(Bytes expected, Bytes actual)
    : Error("digest mismatch: expected " + HexEncode(expected) + " != actual " + HexEncode(actual)),
      expected_(std::move(expected)),
      actual_(std::move(actual)) {}

SizeMismatchError::SizeMismatchError(std::int64_t expected, std::int64_t actual)
    : Error(actual > expected
                ? "size mismatch: expected " + std::to_string(expected) + " bytes, received more"
                : "size mismatch: expected " + std::to_string(expected) + " bytes != actual " +
                      std::to_string(actual) + " bytes"),
      expected_(expected),
      actual_(actual) {}

bool Supported(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::kSHA1:
    case DigestAlgorithm::kSHA224:
    case DigestAlgorithm::kSHA256:
    case DigestAlgorithm::kSHA384:
    case DigestAlgorithm::kSHA512:
      return true;
    case DigestAlgorithm::kNone:
    case DigestAlgorithm::kMD5:
      return false;
  }
  return false;
}

void Reader(io::Reader& source, DigestAlgorithm algorithm, const Bytes& expected) {
  auto hash = StartHash(algorithm);
  for (;;) {
    auto space = hash->Space();
    std::size_t got = source.Read(space.data(), space.size());
    // The space is never empty, so a read of 0 bytes means the end of the source.
    if (got == 0) break;
    hash->Filled(got);
  }
  Compare(expected, hash->Final());
}

Writer::Writer(io::Writer& destination, DigestAlgorithm algorithm, Bytes expected)
    : Writer(destination, StartHash(algorithm), std::move(expected), 0) {}

Writer::Writer(io::Writer& destination, std::unique_ptr<HashPipeline> hash, Bytes expected,
               std::int64_t expected_size)
    : destination_(destination),
      hash_(std::move(hash)),
      expected_(std::move(expected)),
      expected_size_(expected_size) {}

Writer Writer::Listed(io::Writer& destination, std::int64_t expected_size,
                      DigestAlgorithm algorithm, Bytes expected) {
  std::unique_ptr<HashPipeline> hash;
  if (algorithm != DigestAlgorithm::kNone) hash = std::make_unique<HashPipeline>(algorithm);
  return {destination, std::move(hash), std::move(expected), expected_size};
}

void Writer::Write(const void* buf, std::size_t n) {
  // With 10 bytes expected and 8 written, a chunk of 3 makes 11 and is refused whole.
  const auto total = written_ + static_cast<std::int64_t>(n);
  // Stopped before the write: a body longer than stated never reaches the disk.
  if (expected_size_ > 0 && total > expected_size_) throw SizeMismatchError(expected_size_, total);
  destination_.Write(buf, n);
  written_ = total;
  if (hash_) hash_->Append(buf, n);
}

void Writer::Close() {
  // The size comes first, so a truncated stream is reported as such and not as a digest mismatch.
  // Final resets the hash, so a second Close would compare the digest of an empty stream.
  if (expected_size_ > 0 && written_ != expected_size_) {
    throw SizeMismatchError(expected_size_, written_);
  }
  if (hash_) Compare(expected_, hash_->Final());
}

}  // namespace depotsync::verify
