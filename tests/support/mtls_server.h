// The shared mutual-TLS test server: nginx with `ssl_verify_client on` on a
// free port of 127.0.0.1, serving a temporary directory that the test fills,
// with throw-away certificates made by tests/fixtures/mtls_server.py (cached
// under the build directory). Stopped by its PID when the object goes away.
//
//   testsupport::MtlsServer server;
//   server.AddFile("repo/a.txt", "hello");
//   auto cfg = downloader::NewConfig(server.url(), server.certs().ca,
//                                    server.certs().client_pem, false);
#pragma once

#include <set>
#include <string>
#include <vector>

namespace depotsync::testsupport {

// Paths of the generated PEM files.
struct TestCertificates {
  std::string ca;                // test CA certificate (trusted by the server)
  std::string ca_key;            // its key, for tests that issue more certificates
  std::string server_cert;       // server certificate for 127.0.0.1 and localhost
  std::string server_key;        // its key
  std::string client_pem;        // client certificate and key in one PEM file
  std::string other_ca;          // an unrelated CA
  std::string other_client_pem;  // client certificate+key issued by other_ca
};

// The certificates, generated once per build directory.
const TestCertificates& Certificates();

class MtlsServer {
 public:
  // Starts nginx; `extra_conf` are nginx directives for the server block.
  explicit MtlsServer(const std::string& extra_conf = "");
  ~MtlsServer();
  MtlsServer(const MtlsServer&) = delete;
  MtlsServer& operator=(const MtlsServer&) = delete;

  const std::string& url() const { return url_; }  // "https://127.0.0.1:<port>"
  int port() const { return port_; }
  int pid() const { return pid_; }
  const std::string& docroot() const { return docroot_; }
  const std::string& access_log() const { return access_log_; }
  const TestCertificates& certs() const { return Certificates(); }

  // Writes a file below the document root, creating directories.
  void AddFile(const std::string& relative_path, const std::string& content) const;
  // The access-log lines written so far.
  std::vector<std::string> AccessLog() const;
  // The access-log lines that contain `marker`, waiting (up to a few seconds)
  // until there are at least `count`: nginx logs a request after answering it.
  std::vector<std::string> WaitForAccessLog(const std::string& marker, std::size_t count) const;
  // The distinct nginx connection serial numbers of the access log: how many
  // TCP/TLS connections served the requests so far.
  std::set<std::string> Connections() const;

 private:
  std::string workdir_;
  std::string url_;
  int port_ = 0;
  int pid_ = 0;
  std::string docroot_;
  std::string access_log_;
};

// A fresh directory under the system temp directory (removed by the caller).
std::string MakeTempDir(const std::string& prefix);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// Runs a shell command and returns its standard output; throws when it fails.
std::string RunCommand(const std::string& command);

}  // namespace depotsync::testsupport
