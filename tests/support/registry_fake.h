// A scripted in-process HTTPS server for the protocol corner cases of the
// registry client: every request, whatever its method and path, is recorded
// and answered by the test's handler. It listens on a free port of 127.0.0.1
// with the test server certificate (issued by Certificates().ca).
//
//   testsupport::RegistryFake registry([](const httplib::Request& req, httplib::Response& res) {
//     res.status = 401;
//     res.set_header("WWW-Authenticate", "Basic realm=\"test\"");
//   });
//   ... registry.url() ... registry.Requests() ...
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace depotsync::testsupport {

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // as sent, without "?"
  httplib::Headers headers;
  std::string body;
  // The value of header `name` (any case), or "" when absent.
  std::string Header(const std::string& name) const;
  bool Has(const std::string& name) const { return headers.count(name) > 0; }
};

class RegistryFake {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit RegistryFake(Handler handler);
  ~RegistryFake();
  RegistryFake(const RegistryFake&) = delete;
  RegistryFake& operator=(const RegistryFake&) = delete;

  std::string url() const;  // "https://127.0.0.1:<port>"
  std::vector<RecordedRequest> Requests() const;
  // The recorded requests whose path is `path`.
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const;

 private:
  void Answer(const httplib::Request& req, httplib::Response& res);

  Handler handler_;
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace depotsync::testsupport
