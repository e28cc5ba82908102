// Parsing of the CA and client-certificate blocks, with well-formed, damaged
// and hostile PEM input.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <random>

#include "downloader/config.h"
#include "errors/error.h"
#include "support/mtls_server.h"

namespace depotsync::downloader {
namespace {

using testsupport::Certificates;
using testsupport::ReadFile;

struct Pem {
  std::string ca = ReadFile(Certificates().ca);
  std::string client = ReadFile(Certificates().client_pem);
  std::string other_client = ReadFile(Certificates().other_client_pem);

  static std::string Part(const std::string& pem, bool key) {
    std::size_t at = pem.find("-----BEGIN PRIVATE KEY-----");
    return key ? pem.substr(at) : pem.substr(0, at);
  }
  std::string client_cert() const { return Part(client, false); }
  std::string client_key() const { return Part(client, true); }
};

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

std::string OpensslKey(const std::string& key_pem, const std::string& args) {
  std::string dir = testsupport::MakeTempDir("ds-certs-");
  testsupport::WriteFile(dir + "/key.pem", key_pem);
  std::string out = testsupport::RunCommand("openssl pkey -in " + dir + "/key.pem " + args);
  std::filesystem::remove_all(dir);
  return out;
}

TEST(ParseCerts, CaBlockWithoutAnyCertificateIsRefused) {
  Pem pem;
  std::string truncated = pem.ca.substr(0, pem.ca.size() / 2);
  std::string damaged = pem.ca;
  damaged[damaged.find('\n') + 10] = '*';
  std::string only_key = pem.client_key();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "this is not PEM at all\n"},
      {"truncated certificate", truncated},
      {"damaged base64", damaged},
      {"private key only", only_key},
      {"certificate with a garbage body",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
      {"binary", std::string("\x30\x82\x01\x00\xff\x00", 6)},
  };
  for (const auto& [name, block] : cases) {
    Config cfg;
    EXPECT_EQ(ErrorOf([&] { cfg.ParseCerts(block, ""); }), "failed to parse a valid certificate")
        << name;
  }
}

TEST(ParseCerts, ClientBlockNeedsCertificateAndMatchingKey) {
  Pem pem;
  std::string cert = pem.client_cert();
  std::string key = pem.client_key();
  std::string other_key = Pem::Part(pem.other_client, true);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"certificate without key", cert},
      {"key without certificate", key},
      {"key of another certificate", cert + other_key},
      {"encrypted key", cert + OpensslKey(key, "-aes256 -passout pass:secret")},
      {"not PEM", "garbage"},
      {"CA certificate only", pem.ca},
      {"truncated key", cert + key.substr(0, key.size() / 2)},
  };
  for (const auto& [name, block] : cases) {
    Config cfg;
    std::string error = ErrorOf([&] { cfg.ParseCerts("", block); });
    EXPECT_NE(error, "(no error)") << name;
    EXPECT_TRUE(cfg.clientCert().empty()) << name;
  }
  Config cfg;
  EXPECT_NE(ErrorOf([&] { cfg.ParseCerts("", cert); }).find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(ErrorOf([&] { cfg.ParseCerts("", key); }).find("CERTIFICATE"), std::string::npos);
}

TEST(ParseCerts, ClientBlockInAnyOrderAndKeyFormat) {
  Pem pem;
  std::string cert = pem.client_cert();
  std::string key = pem.client_key();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"certificate then key", pem.client},
      {"key then certificate", key + cert},
      {"traditional EC key", cert + OpensslKey(key, "-traditional")},
      {"with a CA certificate after the leaf", cert + pem.ca + key},
  };
  for (const auto& [name, block] : cases) {
    Config cfg;
    EXPECT_EQ(ErrorOf([&] { cfg.ParseCerts("", block); }), "(no error)") << name;
    EXPECT_NE(cfg.clientCert().chain_pem().find("BEGIN CERTIFICATE"), std::string::npos) << name;
    EXPECT_NE(cfg.clientCert().key_pem().find("PRIVATE KEY"), std::string::npos) << name;
  }
}

TEST(ParseCerts, EmptyBlocksChangeNothingAndRepeatedCallsAccumulate) {
  Pem pem;
  Config cfg;
  cfg.ParseCerts("", "");
  EXPECT_FALSE(cfg.caCerts().has_value());
  EXPECT_TRUE(cfg.clientCert().empty());

  cfg.ParseCerts(pem.ca, pem.client);
  ASSERT_TRUE(cfg.caCerts().has_value());
  EXPECT_EQ(cfg.caCerts()->extra().size(), 1u);
  std::string first_chain = cfg.clientCert().chain_pem();

  cfg.ParseCerts("", "");
  EXPECT_EQ(cfg.caCerts()->extra().size(), 1u);
  EXPECT_EQ(cfg.clientCert().chain_pem(), first_chain);

  cfg.ParseCerts(ReadFile(Certificates().other_ca), pem.other_client);
  EXPECT_EQ(cfg.caCerts()->extra().size(), 2u);
  EXPECT_NE(cfg.clientCert().chain_pem(), first_chain);
}

TEST(NewConfig, ReadsBothFilesAndReportsReadErrors) {
  Config cfg = NewConfig("https://h/base", Certificates().ca, Certificates().client_pem, true);
  EXPECT_EQ(cfg.URL, "https://h/base");
  EXPECT_TRUE(cfg.Debug);
  EXPECT_FALSE(cfg.InsecureSkipVerify);
  EXPECT_EQ(cfg.caCerts()->extra().size(), 1u);
  EXPECT_FALSE(cfg.clientCert().empty());

  try {
    NewConfig("https://h", "/nonexistent/ca.pem", Certificates().client_pem, false);
    FAIL() << "a missing CA file must fail";
  } catch (const PathError& e) {
    EXPECT_TRUE(e.NotExist());
    EXPECT_EQ(e.path(), "/nonexistent/ca.pem");
  }
  EXPECT_EQ(ErrorOf([] {
              NewConfig("https://h", Certificates().client_pem + ".none", "", false);
            }).find("open "),
            0u);
}

TEST(AppendRoots, UnreadableSystemRootsAreReported) {
  std::string old_file = getenv("SSL_CERT_FILE") ? getenv("SSL_CERT_FILE") : "";
  std::string old_dir = getenv("SSL_CERT_DIR") ? getenv("SSL_CERT_DIR") : "";
  setenv("SSL_CERT_FILE", "/nonexistent/roots.pem", 1);
  setenv("SSL_CERT_DIR", "/nonexistent/certs", 1);
  Config cfg;
  std::string error = ErrorOf([&] { cfg.ParseCerts(Pem().ca, ""); });
  setenv("SSL_CERT_FILE", old_file.c_str(), 1);
  setenv("SSL_CERT_DIR", old_dir.c_str(), 1);
  if (old_file.empty()) unsetenv("SSL_CERT_FILE");
  if (old_dir.empty()) unsetenv("SSL_CERT_DIR");
  EXPECT_EQ(error.rfind("reading system CA certificates: open /nonexistent/", 0), 0u) << error;
}

// Random damage to valid PEM text must end in a clean result or a clean error.
TEST(ParseCerts, MutatedInputNeverCrashes) {
  Pem pem;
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
    Config cfg;
    try {
      cfg.ParseCerts(text, text);
    } catch (const Error&) {
    }
  }
}

}  // namespace
}  // namespace depotsync::downloader
