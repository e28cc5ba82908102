/*
 * Maps each algorithm to its OpenSSL EVP digest and runs streaming hashes over it. EvpOf serves
 * both DigestSize and the Hasher constructor, so an algorithm without an EVP digest has size 0 and
 * cannot be hashed. A Hasher keeps its OpenSSL context behind State, takes bytes through Update
 * and can start a new stream after Final. The free functions compare raw digests and convert them
 * to and from hexadecimal.
 */
#include "verify/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "errors/error.h"
#include "strutil/strutil.h"

namespace depotsync::verify {

namespace {
const EVP_MD* EvpOf(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::kMD5:
      return EVP_md5();
    case DigestAlgorithm::kSHA1:
      return EVP_sha1();
    case DigestAlgorithm::kSHA224:
      return EVP_sha224();
    case DigestAlgorithm::kSHA256:
      return EVP_sha256();
    case DigestAlgorithm::kSHA384:
      return EVP_sha384();
    case DigestAlgorithm::kSHA512:
      return EVP_sha512();
    case DigestAlgorithm::kNone:
      break;
  }
  return nullptr;
}
}  // namespace

std::string_view AlgorithmName(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::kNone:
      return "none";
    case DigestAlgorithm::kMD5:
      return "md5";
    case DigestAlgorithm::kSHA1:
      return "sha1";
    case DigestAlgorithm::kSHA224:
      return "sha224";
    case DigestAlgorithm::kSHA256:
      return "sha256";
    case DigestAlgorithm::kSHA384:
      return "sha384";
    case DigestAlgorithm::kSHA512:
      return "sha512";
  }
  return "none";
}

std::size_t DigestSize(DigestAlgorithm algorithm) {
  const EVP_MD* md = EvpOf(algorithm);
  return md ? static_cast<std::size_t>(EVP_MD_get_size(md)) : 0;
}

struct Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  const EVP_MD* md = nullptr;
  // Also runs when the Hasher constructor throws, since state_ is complete by then; freeing a null
  // context does nothing.
  ~State() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(DigestAlgorithm algorithm) : state_(new State) {
  state_->md = EvpOf(algorithm);
  if (state_->md == nullptr) throw Error("unsupported hash");
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, state_->md, nullptr) != 1) {
    throw Error("digest initialisation failed");
  }
}

// Defaulted here because unique_ptr can delete State only where its definition is known. A
// moved-from Hasher holds no state and may only be destroyed or assigned to.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Update(const void* data, std::size_t n) {
  if (n != 0) EVP_DigestUpdate(state_->ctx, data, n);
}

Bytes Hasher::Final() {
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(state_->md)));
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  out.resize(len);
  // A finalised context takes no more data until it is initialised again.
  EVP_DigestInit_ex(state_->ctx, state_->md, nullptr);
  return out;
}

bool ConstantTimeEqual(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return false;
  // data() of an empty vector may be null, so it is not passed on.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string HexEncode(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xf]);
  }
  return out;
}

bool HexDecode(std::string_view text, Bytes& out) {
  if (text.size() % 2 != 0) return false;
  Bytes result(text.size() / 2);
  for (std::size_t i = 0; i < result.size(); ++i) {
    int hi = strutil::HexValue(text[2 * i]);
    int lo = strutil::HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // "3f" gives hi 3 and lo 15, so the byte is 3 * 16 + 15 = 63.
    result[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  // Assigned only after the last digit was accepted, so a failure leaves the caller's bytes as
  // they were.
  out = std::move(result);
  return true;
}

}  // namespace depotsync::verify
