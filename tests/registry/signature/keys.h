// Keys, signatures and certificates made with OpenSSL for the signature tests.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "registry/signature/openssl_util.h"

namespace depotsync::registry::signature::testkeys {

enum class KeyKind { kECDSAP256, kECDSAP384, kRSA2048, kRSA1024, kEd25519 };

class TestKey {
 public:
  explicit TestKey(KeyKind kind);

  std::string PublicPEM() const;
  // PKCS #8, as the command-line tool reads it.
  std::string PrivatePEM() const;
  // The raw signature over `payload`: SHA-256 for ECDSA (DER) and RSA
  // (PKCS #1 v1.5), plain Ed25519 otherwise.
  std::string Sign(std::string_view payload) const;
  // A self-signed certificate for this key valid from a day before now until
  // `valid_for_seconds` from now (negative: already expired).
  std::string CertificatePEM(long valid_for_seconds) const;

 private:
  OpenSSLPtr<EVP_PKEY> key_;
};

std::string EncodeBase64(std::string_view bytes);

}  // namespace depotsync::registry::signature::testkeys
