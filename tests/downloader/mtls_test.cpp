// The downloader against nginx that verifies client certificates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "downloader/downloader.h"
#include "support/mtls_server.h"

namespace depotsync::downloader {
namespace {

using testsupport::MtlsServer;
using testsupport::ReadFile;

// One nginx serves the whole suite, so files and access log lines of earlier tests are still there
// in later ones. Each test therefore uses file names of its own and picks its log lines by path; a
// new test must do the same.
class MtlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new MtlsServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Trusts the test server's CA and leaves verification on. An empty client_pem gives a config
  // without a client certificate.
  static Config FilesConfig(const std::string& client_pem) {
    return NewConfig(server_->url(), server_->certs().ca, client_pem, false);
  }

  // Static because the suite's set-up and tear-down are static and run once, outside any single
  // test object.
  static MtlsServer* server_;
};

MtlsServer* MtlsTest::server_ = nullptr;

TEST_F(MtlsTest, ClientCertificateFromFilesIsAccepted) {
  server_->AddFile("repo/hello.txt", "hello, order");
  io::StringWriter body;
  New(FilesConfig(server_->certs().client_pem)).Get("/repo/hello.txt", body);
  EXPECT_EQ(body.str(), "hello, order");
  // nginx logs a request only when it has finished with it, so the client can hold the whole body
  // before the line is written; hence the wait.
  std::vector<std::string> log = server_->WaitForAccessLog("/repo/hello.txt", 1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("\"CN=depotsync test client\""), std::string::npos);
}

// The first download takes both blocks from memory; the second starts from files and then
// overrides one of them.
TEST_F(MtlsTest, CertificatesFromMemoryWorkInPlaceOfFiles) {
  server_->AddFile("memory.txt", "from memory");
  Config cfg;
  cfg.URL = server_->url();
  cfg.ParseCerts(ReadFile(server_->certs().ca), ReadFile(server_->certs().client_pem));
  io::StringWriter body;
  New(cfg).Get("memory.txt", body);
  EXPECT_EQ(body.str(), "from memory");

  // A client certificate block replaces the one read from a file.
  Config both = FilesConfig(server_->certs().other_client_pem);
  // The empty CA block keeps the CA read from the file, so the server is still verified. The
  // certificate loaded first is the one the next test shows being refused, so a successful
  // download proves that it was replaced.
  both.ParseCerts("", ReadFile(server_->certs().client_pem));
  io::StringWriter again;
  New(both).Get("memory.txt", again);
  EXPECT_EQ(again.str(), "from memory");
}

// Both cases end without an HTTP status to report: the error is a TransportError rather than a
// DownloadError, and the writer receives nothing.
TEST_F(MtlsTest, MissingOrForeignClientCertificateIsATransportError) {
  server_->AddFile("secret.txt", "secret");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no client certificate", ""},
      {"certificate of another CA", server_->certs().other_client_pem},
  };
  for (const auto& [name, client_pem] : cases) {
    io::StringWriter body;
    EXPECT_THROW(New(FilesConfig(client_pem)).Get("secret.txt", body), TransportError) << name;
    EXPECT_EQ(body.str(), "") << name;
  }
}

// The server's CA is unknown in two ways: cfg names no CA, so only the system roots count, and
// other_ca names one that did not sign the server's certificate.
TEST_F(MtlsTest, UntrustedServerIsRefusedUnlessVerificationIsOff) {
  server_->AddFile("insecure.txt", "unchecked");
  Config cfg = NewConfig(server_->url(), "", server_->certs().client_pem, false);
  Config other_ca =
      NewConfig(server_->url(), server_->certs().other_ca, server_->certs().client_pem, false);
  for (Config* c : {&cfg, &other_ca}) {
    io::StringWriter body;
    try {
      New(*c).Get("insecure.txt", body);
      ADD_FAILURE() << "an unknown server CA must be refused";
    } catch (const TransportError& e) {
      EXPECT_EQ(e.curl_code(), 60) << e.what();  // peer certificate cannot be authenticated
    }
  }
  // Only this flag changes; cfg still has no CA that vouches for the server, so the success below
  // is due to the flag alone.
  cfg.InsecureSkipVerify = true;
  io::StringWriter body;
  New(cfg).Get("insecure.txt", body);
  EXPECT_EQ(body.str(), "unchecked");
}

// SSL_CERT_FILE and SSL_CERT_DIR replace the system roots, as for the usual system pool.
TEST_F(MtlsTest, SystemRootsHonourTheEnvironment) {
  server_->AddFile("roots.txt", "trusted through the environment");
  std::string dir = testsupport::MakeTempDir("ds-roots-");
  testsupport::WriteFile(dir + "/test-ca.pem", ReadFile(server_->certs().ca));
  // OpenSSL finds certificates in a directory by names made from a hash of the subject. This
  // command creates those links; test-ca.pem would not be found under its own name.
  testsupport::RunCommand("openssl rehash " + dir);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SSL_CERT_FILE", server_->certs().ca},
      {"SSL_CERT_DIR", dir},
  };
  for (const auto& [variable, value] : cases) {
    // Just one of the two variables is set in each round, so each source has to work by itself.
    // EXPECT_NO_THROW catches a failure of Get, so the variable is still unset before the next
    // round.
    setenv(variable.c_str(), value.c_str(), 1);
    Config cfg = NewConfig(server_->url(), "", server_->certs().client_pem, false);
    io::StringWriter body;
    EXPECT_NO_THROW(New(cfg).Get("roots.txt", body)) << variable;
    unsetenv(variable.c_str());
    EXPECT_EQ(body.str(), "trusted through the environment") << variable;
  }
  std::filesystem::remove_all(dir);
}

// A system roots file without any certificate fails the connection, even one
// whose server the order's own CA would vouch for: reading the roots once per
// downloader must not turn an unreadable source into a skipped one.
TEST_F(MtlsTest, BrokenSystemRootsFileFailsTheConnection) {
  server_->AddFile("broken-roots.txt", "never sent");
  std::string dir = testsupport::MakeTempDir("ds-broken-roots-");
  testsupport::WriteFile(dir + "/roots.pem", "not a certificate\n");
  // The variable is set only while the config is built and is gone before New and Get run. The
  // failure below thus shows that the roots source is settled in NewConfig, not at the first
  // connection.
  setenv("SSL_CERT_FILE", (dir + "/roots.pem").c_str(), 1);
  Config cfg = FilesConfig(server_->certs().client_pem);
  unsetenv("SSL_CERT_FILE");
  io::StringWriter body;
  try {
    New(cfg).Get("broken-roots.txt", body);
    ADD_FAILURE() << "a roots file without certificates must fail the connection";
  } catch (const TransportError& e) {
    // Code 77 tells an unusable roots file from an untrusted server, which gives 60 in the test
    // above.
    EXPECT_EQ(e.curl_code(), 77) << e.what();  // problem with the CA certificate file
  }
  EXPECT_EQ(body.str(), "");
  std::filesystem::remove_all(dir);
}

TEST_F(MtlsTest, MissingFileIsADownloadErrorNamingTheUrl) {
  Config cfg = FilesConfig(server_->certs().client_pem);
  // With a path in the base URL, the error has to name the joined address,
  // /base/nothing-here.json, and not just the part passed to Get.
  cfg.URL += "/base";
  io::StringWriter body;
  try {
    New(cfg).Get("nothing-here.json", body);
    FAIL() << "expected 404";
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.StatusCode, 404);
    EXPECT_EQ(std::string(e.what()),
              "Received a non 200 status from request: 404, 404 Not Found, " + server_->url() +
                  "/base/nothing-here.json");
  }
  EXPECT_EQ(body.str(), "");
}

// The throw comes from NewConfig itself, so no downloader is made and no connection is tried.
TEST_F(MtlsTest, MissingCaFileFailsWhenOpened) {
  try {
    FilesConfig(server_->certs().client_pem + ".missing");
    FAIL() << "expected an open error";
  } catch (const PathError& e) {
    EXPECT_TRUE(e.NotExist());
  }
}

// One downloader fetching many files one after another keeps its connection.
TEST_F(MtlsTest, SequentialDownloadsReuseTheConnection) {
  constexpr int kFiles = 1000;
  for (int i = 0; i < kFiles; ++i) {
    server_->AddFile("many/" + std::to_string(i), "file " + std::to_string(i));
  }
  Downloader d = New(FilesConfig(server_->certs().client_pem));
  for (int i = 0; i < kFiles; ++i) {
    io::StringWriter body;
    d.Get("/many/" + std::to_string(i), body);
    ASSERT_EQ(body.str(), "file " + std::to_string(i));
  }
  std::vector<std::string> log = server_->WaitForAccessLog(" GET /many/", kFiles);
  ASSERT_EQ(log.size(), static_cast<std::size_t>(kFiles));
  std::set<std::string> used;
  // The first field of a log line identifies the connection, so the set's size is the number of
  // connections used. One per file would give 1000; the limit of 3 leaves room for a reconnect or
  // two.
  for (const std::string& line : log) used.insert(line.substr(0, line.find(' ')));
  EXPECT_LE(used.size(), 3u) << "connections opened for " << kFiles << " files";
}

// A missing file (a 404 page) among present ones does not cost a new
// connection: the short error body is read and dropped.
TEST_F(MtlsTest, MissingFilesKeepTheConnection) {
  constexpr int kFiles = 100;
  // Only even numbers are added, so 50 of the 100 requests get a 404, and present and missing
  // files alternate on the same downloader.
  for (int i = 0; i < kFiles; i += 2) server_->AddFile("half/" + std::to_string(i), "x");
  Downloader d = New(FilesConfig(server_->certs().client_pem));
  int missing = 0;
  for (int i = 0; i < kFiles; ++i) {
    io::StringWriter body;
    try {
      d.Get("/half/" + std::to_string(i), body);
      EXPECT_EQ(body.str(), "x");
    } catch (const DownloadError& e) {
      EXPECT_EQ(e.StatusCode, 404);
      EXPECT_EQ(body.str(), "") << "an error body must not reach the writer";
      ++missing;
    }
  }
  EXPECT_EQ(missing, kFiles / 2);
  std::vector<std::string> log = server_->WaitForAccessLog(" GET /half/", kFiles);
  ASSERT_EQ(log.size(), static_cast<std::size_t>(kFiles));
  std::set<std::string> used;
  for (const std::string& line : log) used.insert(line.substr(0, line.find(' ')));
  EXPECT_LE(used.size(), 3u) << "connections opened for " << kFiles << " files";
}

// Workers sharing one downloader each get their own connection and never mix bodies.
TEST_F(MtlsTest, WorkersMayShareADownloader) {
  constexpr int kWorkers = 4, kPerWorker = 60;
  for (int i = 0; i < kWorkers * kPerWorker; ++i) {
    // Every file has its own length, so a body delivered to the wrong worker is noticed even where
    // the letter repeats: files 0 and 26 are both all 'a', but 1000 and 1026 bytes long.
    server_->AddFile("shared/" + std::to_string(i),
                     std::string(1000 + i, static_cast<char>('a' + i % 26)));
  }
  Downloader d = New(FilesConfig(server_->certs().client_pem));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int k = 0; k < kPerWorker; ++k) {
        // Gives each worker a range of its own: worker 2 fetches files 120 to 179.
        int i = w * kPerWorker + k;
        io::StringWriter body;
        d.Get("shared/" + std::to_string(i), body);
        if (body.str() != std::string(1000 + i, static_cast<char>('a' + i % 26))) ++mismatches;
      }
    });
  }
  // The count is final only after every worker has been joined.
  for (auto& t : workers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// A large body streams through in bounded chunks, byte for byte.
TEST_F(MtlsTest, LargeBodyStreamsInBoundedChunks) {
  std::string content;
  content.reserve(24 << 20);
  // A linear congruential generator makes 24 MiB that are the same on every run; the unsigned
  // product wraps at 32 bits. The top byte is used because the low bits of such a generator repeat
  // after a short period. The first x is 1015568748, which gives byte 60.
  for (std::uint32_t x = 1; content.size() < (24u << 20);) {
    x = x * 1664525u + 1013904223u;
    content.push_back(static_cast<char>(x >> 24));
  }
  server_->AddFile("big.bin", content);
  // Keeps the bytes for the comparison and the size of the largest single Write, which would be
  // close to 24 MiB if the body were collected first and handed over whole.
  struct Collector : io::Writer {
    std::string data;
    std::size_t largest = 0;
    void Write(const void* p, std::size_t n) override {
      largest = std::max(largest, n);
      data.append(static_cast<const char*>(p), n);
    }
  } w;
  New(FilesConfig(server_->certs().client_pem)).Get("big.bin", w);
  // EXPECT_TRUE instead of EXPECT_EQ, so that a mismatch does not print two bodies of 24 MiB.
  EXPECT_TRUE(w.data == content);
  EXPECT_LE(w.largest, 128u * 1024);
}

}  // namespace
}  // namespace depotsync::downloader
