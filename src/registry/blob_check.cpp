/*
 * Passes reads through to a source while feeding the same bytes to a digest writer. The hashing
 * state sits in one object: reading advances it, a seek to the start resets it, and a seek
 * elsewhere withdraws the verdict until the next reset. The verdict is asked for after an attempt
 * has consumed the file.
 */
#include "registry/blob_check.h"

#include <fmt/core.h>

#include <optional>
#include <utility>

#include "registry/location/location.h"
#include "verify/verify.h"

namespace depotsync::registry {

// The base is initialised before the members, so the message is formatted while both strings still
// hold their text.
CorruptBlobError::CorruptBlobError(std::string digest, std::string path)
    : Error(fmt::format("cached blob {} does not match its digest {}: removed from the cache", path,
                        digest)),
      Digest(std::move(digest)),
      Path(std::move(path)) {}

struct BlobDigestCheck::Hash {
  location::ParsedDigest digest;
  io::DiscardWriter sink;
  std::optional<verify::Writer> writer;
  std::int64_t read = 0;
  bool ended = false;  // the source's end was reached
  bool usable = true;  // false after a seek elsewhere than to the start

  void restart() {
    writer.emplace(sink, digest.kind, digest.bytes);
    read = 0;
    ended = false;
    usable = true;
  }
};

BlobDigestCheck::BlobDigestCheck(io::ReadSeeker& source, std::string_view digest, std::int64_t size)
    : source_(source), size_(size), hash_(std::make_unique<Hash>()) {
  hash_->digest = location::parseDigest(digest);
  length_ = source_.Seek(0, io::Whence::kEnd);
  source_.Seek(0, io::Whence::kStart);
  hash_->restart();
}

BlobDigestCheck::~BlobDigestCheck() = default;

std::size_t BlobDigestCheck::Read(void* buf, std::size_t n) {
  const std::size_t got = source_.Read(buf, n);
  if (got == 0) {
    hash_->ended = true;
    // Sending less than the length announced would leave the registry waiting.
    if (hash_->read < size_) {
      throw Error(fmt::format("cached blob ends after {} of its {} bytes", hash_->read, size_));
    }
  } else {
    hash_->writer->Write(buf, got);
    hash_->read += static_cast<std::int64_t>(got);
  }
  return got;
}

std::int64_t BlobDigestCheck::Seek(std::int64_t offset, io::Whence whence) {
  const std::int64_t at = source_.Seek(offset, whence);
  if (at == 0) {
    hash_->restart();
  } else if (at != hash_->read) {
    // A seek that lands where hashing stands keeps the check: after 100 bytes, asking for the
    // current position returns 100.
    hash_->usable = false;
  }
  return at;
}

bool BlobDigestCheck::Mismatched() {
  Hash& h = *hash_;
  // A consumer may stop without the final empty read: 10 of 10 bytes counts as whole, 9 of 10
  // returns false.
  if (!h.usable || (!h.ended && h.read < length_)) return false;
  try {
    h.writer->Close();
    return false;
  } catch (const verify::DigestMismatchError&) {
    return true;
  }
}

}  // namespace depotsync::registry
