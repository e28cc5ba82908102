// PEM and X.509 helpers of TLS connections: trusted roots and a client
// certificate with its key, both taken from PEM text.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace depotsync::http {

using X509Ptr = std::shared_ptr<X509>;

// Every certificate of a PEM text. Blocks of other types and certificate blocks
// whose content does not parse are skipped; reading stops at text that is not PEM.
std::vector<X509Ptr> ParseCertificates(std::string_view pem);

// A client certificate chain and its private key, re-encoded as PEM for the TLS
// library. The key text is wiped from memory when the value goes away.
class ClientCertificate {
 public:
  ClientCertificate() = default;
  ClientCertificate(std::string chain_pem, std::string key_pem)
      : chain_pem_(std::move(chain_pem)), key_pem_(std::move(key_pem)) {}
  ClientCertificate(const ClientCertificate&) = default;
  ClientCertificate& operator=(const ClientCertificate& other);
  ClientCertificate(ClientCertificate&&) = default;
  ClientCertificate& operator=(ClientCertificate&& other) noexcept;
  ~ClientCertificate();

  bool empty() const { return chain_pem_.empty(); }
  const std::string& chain_pem() const { return chain_pem_; }
  const std::string& key_pem() const { return key_pem_; }

 private:
  void Wipe() noexcept;

  std::string chain_pem_;
  std::string key_pem_;
};

// Parses a certificate-and-key pair from ONE PEM text: its CERTIFICATE blocks
// form the chain (leaf first), its first private-key block is the key, and the
// key must belong to the leaf. Throws depotsync::Error with the reason.
ClientCertificate ParseKeyPair(std::string_view pem);

}  // namespace depotsync::http
