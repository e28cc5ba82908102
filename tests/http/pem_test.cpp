// Client certificates and trusted roots from PEM text, with well-formed,
// damaged and hostile input.
#include "http/pem.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <random>

#include "errors/error.h"
#include "http/trust.h"
#include "support/cert_texts.h"
#include "support/mtls_server.h"

namespace depotsync::http {
namespace {

using testsupport::CertTexts;
using testsupport::ErrorOf;

std::string OpensslKey(const std::string& key_pem, const std::string& args) {
  std::string dir = testsupport::MakeTempDir("ds-certs-");
  testsupport::WriteFile(dir + "/key.pem", key_pem);
  std::string out = testsupport::RunCommand("openssl pkey -in " + dir + "/key.pem " + args);
  std::filesystem::remove_all(dir);
  return out;
}

TEST(ParseKeyPair, NeedsCertificateAndMatchingKey) {
  CertTexts pem;
  std::string cert = pem.client_cert();
  std::string key = pem.client_key();
  std::string other_key = CertTexts::Part(pem.other_client, true);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"certificate without key", cert},
      {"key without certificate", key},
      {"key of another certificate", cert + other_key},
      {"encrypted key", cert + OpensslKey(key, "-aes256 -passout pass:secret")},
      {"not PEM", "garbage"},
      {"CA certificate only", pem.ca},
      {"truncated key", cert + key.substr(0, key.size() / 2)},
  };
  for (const auto& [name, text] : cases) {
    const std::string& block = text;
    EXPECT_NE(ErrorOf([&] { ParseKeyPair(block); }), "(no error)") << name;
  }
  EXPECT_NE(ErrorOf([&] { ParseKeyPair(cert); }).find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(ErrorOf([&] { ParseKeyPair(key); }).find("CERTIFICATE"), std::string::npos);
}

TEST(ParseKeyPair, AcceptsAnyOrderAndKeyFormat) {
  CertTexts pem;
  std::string cert = pem.client_cert();
  std::string key = pem.client_key();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"certificate then key", pem.client},
      {"key then certificate", key + cert},
      {"traditional EC key", cert + OpensslKey(key, "-traditional")},
      {"with a CA certificate after the leaf", cert + pem.ca + key},
  };
  for (const auto& [name, text] : cases) {
    const std::string& block = text;
    ClientCertificate client;
    EXPECT_EQ(ErrorOf([&] { client = ParseKeyPair(block); }), "(no error)") << name;
    EXPECT_NE(client.chain_pem().find("BEGIN CERTIFICATE"), std::string::npos) << name;
    EXPECT_NE(client.key_pem().find("PRIVATE KEY"), std::string::npos) << name;
  }
}

TEST(CertPool, UnreadableSystemRootsAreReported) {
  const char* file = getenv("SSL_CERT_FILE");
  const char* dir = getenv("SSL_CERT_DIR");
  std::string old_file = file ? file : "";
  std::string old_dir = dir ? dir : "";
  setenv("SSL_CERT_FILE", "/nonexistent/roots.pem", 1);
  setenv("SSL_CERT_DIR", "/nonexistent/certs", 1);
  std::string error = ErrorOf([&] { CertPool::System(); });
  setenv("SSL_CERT_FILE", old_file.c_str(), 1);
  setenv("SSL_CERT_DIR", old_dir.c_str(), 1);
  if (old_file.empty()) unsetenv("SSL_CERT_FILE");
  if (old_dir.empty()) unsetenv("SSL_CERT_DIR");
  EXPECT_EQ(error.rfind("reading system CA certificates: open /nonexistent/", 0), 0u) << error;
}

// Random damage to valid PEM text must end in a clean result or a clean error.
TEST(ParseKeyPair, MutatedInputNeverCrashes) {
  CertTexts pem;
  std::mt19937 rng(20261215);
  const std::string inputs[] = {pem.ca, pem.client};
  for (int round = 0; round < 300; ++round) {
    std::string text = inputs[round % 2];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < edits; ++i) {
      std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text[at] = static_cast<char>(rng());
          break;
        case 1:
          text.erase(at, 1 + rng() % 40);
          break;
        default:
          text.insert(at, text.substr(rng() % text.size(), rng() % 60));
          break;
      }
      if (text.empty()) text = "x";
    }
    CertPool pool;
    pool.AppendCertsFromPEM(text);
    try {
      ParseKeyPair(text);
    } catch (const Error&) {
    }
  }
}

}  // namespace
}  // namespace depotsync::http
