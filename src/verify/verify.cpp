#include "verify/verify.h"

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

DigestMismatchError::DigestMismatchError(Bytes expected, Bytes actual)
    : Error("digest mismatch: expected " + HexEncode(expected) + " != actual " + HexEncode(actual)),
      expected_(std::move(expected)),
      actual_(std::move(actual)) {}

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
    if (got == 0) break;
    hash->Filled(got);
  }
  Compare(expected, hash->Final());
}

Writer::Writer(io::Writer& destination, DigestAlgorithm algorithm, Bytes expected)
    : destination_(destination), hash_(StartHash(algorithm)), expected_(std::move(expected)) {}

void Writer::Write(const void* buf, std::size_t n) {
  destination_.Write(buf, n);
  hash_->Append(buf, n);
}

void Writer::Close() { Compare(expected_, hash_->Final()); }

}  // namespace depotsync::verify
