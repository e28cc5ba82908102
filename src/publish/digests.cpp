/*
 * Computes the size, SHA-256 and MD5 of a file range or of a text in memory. ReadDigests feeds
 * each block to both hashers, so one pass over the file serves both digests and memory use stays
 * at one 128 KiB buffer.
 */
#include "publish/digests.h"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "io/io.h"
#include "verify/digest.h"

namespace depotsync::publish {
namespace {

std::string Base64(const verify::Bytes& raw) {
  // Four characters for every three bytes begun: the 16 bytes of an MD5 take 4 * 6 = 24.
  // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator and
  // is not counted in n.
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

FileDigests ReadDigests(const std::string& path, std::int64_t offset, std::int64_t length) {
  io::FileReader in(path);
  in.Seek(offset, io::Whence::kStart);
  verify::Hasher sha(verify::DigestAlgorithm::kSHA256);
  verify::Hasher md5(verify::DigestAlgorithm::kMD5);
  std::vector<char> buf(1 << 17);
  FileDigests d;
  std::int64_t left = length;
  // A negative length is tested apart from `left`, which then just runs further below zero; a
  // length of 0 reads nothing.
  while (length < 0 || left > 0) {
    std::size_t want = buf.size();
    if (length >= 0)
      want = static_cast<std::size_t>(std::min(left, static_cast<std::int64_t>(want)));
    const std::size_t n = in.Read(buf.data(), want);
    // The file may end before `length` bytes are read; d.size then tells how many were really
    // hashed.
    if (n == 0) break;
    sha.Update(buf.data(), n);
    md5.Update(buf.data(), n);
    d.size += static_cast<std::int64_t>(n);
    left -= static_cast<std::int64_t>(n);
  }
  d.sha256_hex = verify::HexEncode(sha.Final());
  d.md5_base64 = Base64(md5.Final());
  return d;
}

FileDigests TextDigests(std::string_view text) {
  verify::Hasher sha(verify::DigestAlgorithm::kSHA256);
  verify::Hasher md5(verify::DigestAlgorithm::kMD5);
  sha.Update(text.data(), text.size());
  md5.Update(text.data(), text.size());
  return {static_cast<std::int64_t>(text.size()), verify::HexEncode(sha.Final()),
          Base64(md5.Final())};
}

std::string FileSHA256(const std::string& path) { return ReadDigests(path).sha256_hex; }

}  // namespace depotsync::publish
