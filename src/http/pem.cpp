/*
 * Turns PEM text into OpenSSL objects and, for a key pair, back into PEM. Both parsers put a
 * memory BIO over the caller's text and pull blocks from it until a read fails; ParseCertificates
 * passes over a certificate it cannot decode, while ParseKeyPair throws. ParseKeyPair encodes only
 * after the key has been checked against the first certificate. Parse failures are cleared from
 * OpenSSL's per-thread error queue, so that later OpenSSL calls on the thread do not take them for
 * their own.
 */
#include "http/pem.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "errors/error.h"

namespace depotsync::http {

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// One PEM block as read by OpenSSL; the data is cleared before it is freed
// because it may hold a private key.
struct Block {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // The block owns all three buffers, so pass it by reference: a copy would free them a second
  // time.
  ~Block() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (data) OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  }
};

// The BIO reads the caller's bytes in place, so `text` has to stay alive until the last block is
// read.
BioPtr MemoryReader(std::string_view text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!bio) throw Error("out of memory reading PEM text");
  return bio;
}

// Reads the next block; false at the end of the PEM text (or at text that is not PEM).
bool NextBlock(BIO* bio, Block& block) {
  bool ok = PEM_read_bio(bio, &block.name, &block.header, &block.data, &block.len) == 1;
  // Running out of blocks is reported as an error too, so even a normal end leaves an entry to
  // clear.
  if (!ok) ERR_clear_error();
  return ok;
}

X509Ptr DecodeCertificate(const Block& block) {
  // d2i_X509 advances the pointer it is given; the copy keeps block.data at the start of the
  // buffer for the destructor.
  const unsigned char* p = block.data;
  X509* cert = d2i_X509(nullptr, &p, block.len);
  if (!cert) {
    ERR_clear_error();
    return nullptr;
  }
  return X509Ptr(cert, X509_free);
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

KeyPtr DecodeKey(const Block& block) {
  std::string_view header = block.header ? block.header : "";
  // Encryption shows in two places: PKCS#8 names it in the block type, while the traditional
  // format keeps a type such as "RSA PRIVATE KEY" and says "Proc-Type: 4,ENCRYPTED" in the block's
  // header.
  if (std::string_view(block.name) == "ENCRYPTED PRIVATE KEY" ||
      header.find("ENCRYPTED") != std::string_view::npos) {
    throw Error("client certificate: the private key is encrypted");
  }
  const unsigned char* p = block.data;
  // Works out the key type from the DER data, so one call serves RSA, EC and PKCS#8 blocks.
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, block.len);
  if (!key) {
    ERR_clear_error();
    throw Error("client certificate: failed to parse the private key");
  }
  return KeyPtr(key, EVP_PKEY_free);
}

std::string EncodeChain(const std::vector<X509Ptr>& chain) {
  BioPtr out(BIO_new(BIO_s_mem()), BIO_free);
  for (const auto& cert : chain) {
    if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) {
      throw Error("client certificate: failed to encode the certificate chain");
    }
  }
  // BIO_get_mem_data gives a pointer into the BIO's own buffer, so the text is copied out before
  // `out` is freed.
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string EncodeKey(EVP_PKEY* key) {
  // The secure-memory BIO clears its buffer when freed.
  BioPtr out(BIO_new(BIO_s_secmem()), BIO_free);
  if (!out ||
      PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw Error("client certificate: failed to encode the private key");
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

std::vector<X509Ptr> ParseCertificates(std::string_view pem) {
  std::vector<X509Ptr> certs;
  BioPtr bio = MemoryReader(pem);
  for (;;) {
    // A new Block each round, so that the buffers of the last one are freed before the next read
    // sets the pointers.
    Block block;
    if (!NextBlock(bio.get(), block)) break;
    if (std::string_view(block.name) != "CERTIFICATE") continue;
    if (X509Ptr cert = DecodeCertificate(block)) certs.push_back(std::move(cert));
  }
  return certs;
}

ClientCertificate ParseKeyPair(std::string_view pem) {
  std::vector<X509Ptr> chain;
  KeyPtr key(nullptr, EVP_PKEY_free);
  BioPtr bio = MemoryReader(pem);
  bool any_block = false;
  for (;;) {
    Block block;
    if (!NextBlock(bio.get(), block)) break;
    any_block = true;
    std::string_view name = block.name;
    if (name == "CERTIFICATE") {
      X509Ptr cert = DecodeCertificate(block);
      if (!cert) throw Error("client certificate: failed to parse a certificate block");
      chain.push_back(std::move(cert));
    } else if (!key && EndsWith(name, "PRIVATE KEY")) {
      // Reached for the first private-key block only; later ones are not decoded, so even an
      // encrypted one there does no harm. The suffix test accepts "EC PRIVATE KEY" and passes over
      // "EC PARAMETERS".
      key = DecodeKey(block);
    }
  }
  if (!any_block) throw Error("client certificate: failed to find any PEM data");
  if (chain.empty()) throw Error("client certificate: failed to find a CERTIFICATE block");
  if (!key) throw Error("client certificate: failed to find a PRIVATE KEY block");
  // The first certificate in the text counts as the leaf, so a text that puts an intermediate
  // before it fails here.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    throw Error("client certificate: the private key does not match the certificate");
  }
  return ClientCertificate(EncodeChain(chain), EncodeKey(key.get()));
}

ClientCertificate& ClientCertificate::operator=(const ClientCertificate& other) {
  if (this != &other) {
    // Wiped before the assignment, which might free the old buffer or overwrite only part of the
    // old key. Without the self-assignment test this would erase the very key to be copied.
    Wipe();
    chain_pem_ = other.chain_pem_;
    key_pem_ = other.key_pem_;
  }
  return *this;
}

ClientCertificate& ClientCertificate::operator=(ClientCertificate&& other) noexcept {
  if (this != &other) {
    Wipe();
    chain_pem_ = std::move(other.chain_pem_);
    key_pem_ = std::move(other.key_pem_);
  }
  return *this;
}

ClientCertificate::~ClientCertificate() { Wipe(); }

void ClientCertificate::Wipe() noexcept {
  // OPENSSL_cleanse is not optimised away as a plain memset could be, and clear() alone would
  // leave the bytes in the buffer.
  if (!key_pem_.empty()) OPENSSL_cleanse(key_pem_.data(), key_pem_.size());
  key_pem_.clear();
}

}  // namespace depotsync::http
