// Settings of the delivery-service downloader: base URL, certificate paths and
// the parsed client certificate and extra trusted roots.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/pem.h"
#include "http/trust.h"

namespace depotsync::downloader {

// Downloader settings. Filled before use and then only read.
class Config {
 public:
  std::string URL;             // base URL of the delivery service
  std::string CaCertPath;      // PEM file with extra CA certificates; empty: none
  std::string ClientCertPath;  // PEM file with the client certificate and its key; empty: none
  bool Debug = false;          // dump requests and responses at Debug
  bool InsecureSkipVerify = false;
  // Attempts after the first of a fetch that failed transiently (Downloader::Retrying).
  int Retries = 0;
  // Seconds without a byte before a transfer fails as stalled; 0: never
  // (http::TransferSettings::stall_timeout).
  int StallTimeout = 0;

  // Reads each non-empty path whole (a read error is thrown unchanged, as a
  // PathError) and hands the contents to ParseCerts.
  void ParseCertsFromFiles(const std::string& ca_cert_path, const std::string& client_cert_path);

  // Adds the certificates of a non-empty CA block to the trusted roots and
  // replaces the client certificate by a non-empty client block (certificate
  // and key from the same PEM text). Empty blocks change nothing.
  void ParseCerts(std::string_view ca_block, std::string_view client_block);

  // The parsed client certificate; empty when none was given.
  const http::ClientCertificate& clientCert() const { return client_cert_; }
  // The system roots plus the extra CA certificates; absent until a CA block was parsed.
  const std::optional<http::CertPool>& caCerts() const { return ca_certs_; }

 private:
  void appendRoots(std::string_view pem);

  http::ClientCertificate client_cert_;
  std::optional<http::CertPool> ca_certs_;
};

// A Config with the four settings, InsecureSkipVerify false, and the
// certificates of both paths parsed. Throws what ParseCertsFromFiles throws.
Config NewConfig(const std::string& url, const std::string& ca_cert_path,
                 const std::string& client_cert_path, bool debug);

}  // namespace depotsync::downloader
