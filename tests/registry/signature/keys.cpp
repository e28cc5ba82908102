/*
 * Makes throwaway OpenSSL keys and derives from them what the signature tests feed to the
 * verifier: PEM text, raw signatures and self-signed certificates. A key is generated once, in the
 * constructor, and the methods only read it afterwards, so they can be called in any order.
 * OpenSSL failures that pass through check surface as std::runtime_error.
 */
#include "registry/signature/keys.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace depotsync::registry::signature::testkeys {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + OpenSSLReason());
}

EVP_PKEY* generate(KeyKind kind) {
  switch (kind) {
    case KeyKind::kECDSAP256:
      return EVP_EC_gen("P-256");
    case KeyKind::kECDSAP384:
      return EVP_EC_gen("P-384");
    case KeyKind::kRSA2048:
      return EVP_RSA_gen(2048);
    case KeyKind::kRSA1024:
      return EVP_RSA_gen(1024);
    case KeyKind::kEd25519:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  }
  // Reached only by a value outside the enumeration; the constructor turns the null into an
  // exception, as it does when generation fails.
  return nullptr;
}

// `write` gets a memory BIO and must return 1 on success. The text is copied out before `out`
// goes, because `data` points into the BIO's own buffer.
template <class Write>
std::string pemOf(Write write) {
  OpenSSLPtr<BIO> out(BIO_new(BIO_s_mem()));
  check(out && write(out.get()) == 1, "writing PEM");
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// Ed25519 does its own hashing, so OpenSSL wants a null digest for it, in signatures and
// certificates alike.
const EVP_MD* digestFor(EVP_PKEY* key) {
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
}

}  // namespace

TestKey::TestKey(KeyKind kind) : key_(generate(kind)) { check(key_ != nullptr, "generating key"); }

std::string TestKey::PublicPEM() const {
  return pemOf([this](BIO* out) { return PEM_write_bio_PUBKEY(out, key_.get()); });
}

std::string TestKey::PrivatePEM() const {
  return pemOf([this](BIO* out) {
    return PEM_write_bio_PrivateKey(out, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

std::string TestKey::Sign(std::string_view payload) const {
  OpenSSLPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  check(ctx &&
            EVP_DigestSignInit(ctx.get(), nullptr, digestFor(key_.get()), nullptr, key_.get()) == 1,
        "starting signature");
  const auto* data = reinterpret_cast<const unsigned char*>(payload.data());
  std::size_t len = 0;
  // With a null buffer the call only reports the largest possible size. A DER ECDSA signature
  // varies in length (at most 72 bytes for P-256), hence the resize after the real call.
  check(EVP_DigestSign(ctx.get(), nullptr, &len, data, payload.size()) == 1, "sizing signature");
  std::string sig(len, '\0');
  check(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data,
                       payload.size()) == 1,
        "signing");
  sig.resize(len);
  return sig;
}

std::string TestKey::CertificatePEM(long valid_for_seconds) const {
  OpenSSLPtr<X509> cert(X509_new());
  check(cert != nullptr, "making certificate");
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The start lies 25 hours back, so even an end of -60 seconds comes after it. Copying the
  // subject to the issuer makes the certificate self-signed. Signing comes last because the
  // signature covers the other fields; X509_sign returns a length, not 1.
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400 - 3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_for_seconds) != nullptr &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("signer"), -1, -1,
                                       0) == 1 &&
            X509_set_issuer_name(cert.get(), name) == 1 &&
            X509_set_pubkey(cert.get(), key_.get()) == 1 &&
            X509_sign(cert.get(), key_.get(), digestFor(key_.get())) > 0,
        "building certificate");
  return pemOf([&cert](BIO* out) { return PEM_write_bio_X509(out, cert.get()); });
}

std::string EncodeBase64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes: 4 bytes need 4 * 2 + 1 = 9, and the resize to the returned 8 drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

}  // namespace depotsync::registry::signature::testkeys
