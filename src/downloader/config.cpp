/*
 * Loads the CA and client certificates of a downloader configuration. NewConfig fills in the plain
 * fields and has the files read; their PEM text then goes through ParseCerts, which also accepts
 * blocks already in memory. An empty path or block leaves the matching setting as it was.
 */
#include "downloader/config.h"

#include <openssl/crypto.h>

#include "errors/error.h"
#include "io/io.h"

namespace depotsync::downloader {

namespace {

std::string ReadWholeFile(const std::string& path) {
  io::FileReader reader(path);
  return io::ReadAll(reader);
}

}  // namespace

void Config::ParseCertsFromFiles(const std::string& ca_cert_path,
                                 const std::string& client_cert_path) {
  std::string ca_block = ca_cert_path.empty() ? std::string() : ReadWholeFile(ca_cert_path);
  std::string client_block;
  if (!client_cert_path.empty()) client_block = ReadWholeFile(client_cert_path);
  try {
    ParseCerts(ca_block, client_block);
  } catch (...) {
    // The client block can hold a private key, so its buffer is wiped on the failure path as well
    // as after success.
    OPENSSL_cleanse(client_block.data(), client_block.size());
    throw;
  }
  OPENSSL_cleanse(client_block.data(), client_block.size());
}

void Config::ParseCerts(std::string_view ca_block, std::string_view client_block) {
  if (!ca_block.empty()) appendRoots(ca_block);
  if (!client_block.empty()) client_cert_ = http::ParseKeyPair(client_block);
}

void Config::appendRoots(std::string_view pem) {
  // Starts from the system pool once, so given certificates add to those roots and later calls
  // extend the same pool.
  if (!ca_certs_) ca_certs_ = http::CertPool::System();
  // Only a block that adds no certificate at all is an error.
  if (ca_certs_->AppendCertsFromPEM(pem) == 0) {
    throw Error("failed to parse a valid certificate");
  }
}

Config NewConfig(const std::string& url, const std::string& ca_cert_path,
                 const std::string& client_cert_path, bool debug) {
  Config cfg;
  cfg.URL = url;
  cfg.CaCertPath = ca_cert_path;
  cfg.ClientCertPath = client_cert_path;
  cfg.Debug = debug;
  cfg.InsecureSkipVerify = false;
  cfg.ParseCertsFromFiles(ca_cert_path, client_cert_path);
  return cfg;
}

}  // namespace depotsync::downloader
