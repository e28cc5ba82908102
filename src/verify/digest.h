// The digest algorithms known to depotsync and a streaming hasher over them.
// None means that no digest is stated and nothing is tested.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace depotsync::verify {

enum class DigestAlgorithm { kNone, kMD5, kSHA1, kSHA224, kSHA256, kSHA384, kSHA512 };

using Bytes = std::vector<std::uint8_t>;

// "none", "md5", "sha1", "sha224", "sha256", "sha384", "sha512".
std::string_view AlgorithmName(DigestAlgorithm algorithm);
// Length of the raw digest in bytes (0 for none).
std::size_t DigestSize(DigestAlgorithm algorithm);

// Incremental digest over OpenSSL EVP. Throws Error("unsupported hash") for none.
class Hasher {
 public:
  explicit Hasher(DigestAlgorithm algorithm);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void Update(const void* data, std::size_t n);
  // The digest of everything given so far; the hasher is reset afterwards.
  Bytes Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Comparison whose time does not depend on where the first difference lies;
// different lengths never match.
bool ConstantTimeEqual(const Bytes& a, const Bytes& b);

// Lower-case hexadecimal of raw bytes, and the reverse (false on a non-hex text
// or an odd length).
std::string HexEncode(const Bytes& bytes);
bool HexDecode(std::string_view text, Bytes& out);

}  // namespace depotsync::verify
