// The CA and client-certificate blocks of a downloader's settings: what a bad
// block leaves in place, and the files they are read from. The PEM parsing
// itself is tested with the http package.
#include <gtest/gtest.h>

#include "downloader/config.h"
#include "errors/error.h"
#include "support/cert_texts.h"
#include "support/mtls_server.h"

namespace depotsync::downloader {
namespace {

using Pem = testsupport::CertTexts;
using testsupport::Certificates;
using testsupport::ErrorOf;
using testsupport::ReadFile;

// Each block fails with the same message, whether it holds no PEM at all, a PEM block of another
// kind, or a certificate that cannot be decoded.
TEST(ParseCerts, CaBlockWithoutAnyCertificateIsRefused) {
  Pem pem;
  std::string truncated = pem.ca.substr(0, pem.ca.size() / 2);
  std::string damaged = pem.ca;
  // The first newline ends the BEGIN line, so ten characters on is inside the first line of
  // base64, where '*' is not a legal character.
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
  for (const auto& [name, text] : cases) {
    // Before C++20 a lambda cannot capture a structured binding, so the lambda below uses this
    // plain reference instead.
    const std::string& block = text;
    Config cfg;
    EXPECT_EQ(ErrorOf([&] { cfg.ParseCerts(block, ""); }), "failed to parse a valid certificate")
        << name;
  }
}

// A client block that does not parse leaves the certificate as it was.
TEST(ParseCerts, BadClientBlockKeepsThePreviousCertificate) {
  Pem pem;
  Config cfg;
  // The first failure meets an empty config, the one further down a config that already holds a
  // certificate. Comparing with "(no error)" asks only that the call fails and leaves the message
  // open.
  EXPECT_NE(ErrorOf([&] { cfg.ParseCerts("", pem.client_cert()); }), "(no error)");
  EXPECT_TRUE(cfg.clientCert().empty());
  cfg.ParseCerts("", pem.client);
  std::string chain = cfg.clientCert().chain_pem();
  EXPECT_NE(ErrorOf([&] { cfg.ParseCerts("", pem.other_client.substr(0, 200)); }), "(no error)");
  EXPECT_EQ(cfg.clientCert().chain_pem(), chain);
}

// The two blocks behave differently on repeated calls: CA certificates add up, while a new client
// certificate takes the place of the old one.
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

  // A different CA brings the count from 1 to 2, and the client chain is no longer the first one.
  cfg.ParseCerts(ReadFile(Certificates().other_ca), pem.other_client);
  EXPECT_EQ(cfg.caCerts()->extra().size(), 2u);
  EXPECT_NE(cfg.clientCert().chain_pem(), first_chain);
}

// The last argument of NewConfig ends up in Debug; InsecureSkipVerify stays off unless a caller
// sets it on the config afterwards.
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
  // The missing path is given as the CA file here, with no client file. A find() result of 0 means
  // that the message starts with "open ".
  EXPECT_EQ(ErrorOf([] {
              NewConfig("https://h", Certificates().client_pem + ".none", "", false);
            }).find("open "),
            0u);
}

}  // namespace
}  // namespace depotsync::downloader
