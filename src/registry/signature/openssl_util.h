// Ownership of OpenSSL objects and the text of its last error, shared by the
// key loader and the certificate check.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace depotsync::registry::signature {

struct OpenSSLFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  void operator()(X509* cert) const { X509_free(cert); }
};

template <class T>
using OpenSSLPtr = std::unique_ptr<T, OpenSSLFree>;

// A read-only memory BIO over `bytes`, which must outlive it. Throws an Error
// prefixed with `what` when OpenSSL cannot make one.
OpenSSLPtr<BIO> MemoryBIO(std::string_view bytes, std::string_view what);

// The reason of OpenSSL's oldest queued error, and the queue cleared, so that
// no stale error is reported by a later call.
std::string OpenSSLReason();

}  // namespace depotsync::registry::signature
