/*
 * Loads a PEM public key and checks signatures with it through OpenSSL's EVP interface. Load
 * parses the key and runs CheckKeyType before it builds a Verifier, so Verify can rely on a
 * non-null key of an accepted type. Verify throws when the check cannot be set up and returns
 * false when the signature does not hold.
 */
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

#include "errors/error.h"
#include "registry/signature/openssl_util.h"
#include "registry/signature/signature.h"

namespace depotsync::registry::signature {

namespace {

// ECDSA keys must lie on P-256: the signatures are made over SHA-256, and a
// weaker curve would weaken the check.
void CheckKeyType(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC: {
      char curve[64] = {};
      std::size_t len = 0;
      // OpenSSL names the P-256 group prime256v1. A key whose group name cannot be read is refused
      // as well.
      if (EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &len) != 1 ||
          std::string(curve) != "prime256v1") {
        throw Error("unsupported public key: ECDSA keys must use the P-256 curve");
      }
      return;
    }
    case EVP_PKEY_RSA:
      if (EVP_PKEY_get_bits(key) < 2048) {
        throw Error("unsupported public key: RSA keys must have at least 2048 bits");
      }
      return;
    case EVP_PKEY_ED25519:
      return;
    default:
      throw Error("unsupported public key type: only ECDSA P-256, RSA and Ed25519 are accepted");
  }
}

}  // namespace

struct Verifier::Key {
  OpenSSLPtr<EVP_PKEY> pkey;
};

Verifier::Verifier(std::unique_ptr<Key> key) : key_(std::move(key)) {}
// Defaulted here, not in the header, because unique_ptr needs the complete Key to delete it.
Verifier::~Verifier() = default;

std::unique_ptr<Verifier> Verifier::Load(std::string_view pem) {
  OpenSSLPtr<BIO> bio = MemoryBIO(pem, "loading public key");
  OpenSSLPtr<EVP_PKEY> pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!pkey) throw Error("loading public key: " + OpenSSLReason());
  CheckKeyType(pkey.get());
  auto key = std::make_unique<Key>();
  key->pkey = std::move(pkey);
  return std::unique_ptr<Verifier>(new Verifier(std::move(key)));
}

bool Verifier::Verify(std::string_view payload, std::string_view signature) const {
  OpenSSLPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx) throw Error("verifying signature: " + OpenSSLReason());
  // Ed25519 hashes internally and takes no digest; ECDSA and RSA (PKCS #1 v1.5)
  // sign the SHA-256 of the payload.
  const bool ed25519 = EVP_PKEY_get_base_id(key_->pkey.get()) == EVP_PKEY_ED25519;
  const EVP_MD* md = ed25519 ? nullptr : EVP_sha256();
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key_->pkey.get()) != 1) {
    throw Error("verifying signature: " + OpenSSLReason());
  }
  int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  // A failed check can leave errors queued on this thread; a later OpenSSLReason would report them
  // as its own.
  ERR_clear_error();
  // EVP_DigestVerify returns 1 for a match, 0 for a mismatch and other values for errors such as a
  // malformed signature, so a plain truth test would accept a negative result.
  return rc == 1;
}

}  // namespace depotsync::registry::signature
