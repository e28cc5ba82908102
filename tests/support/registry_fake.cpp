/*
 * Runs an HTTPS server on a thread of its own and sends the requests of five registered methods,
 * on any path, through Answer, which records each one and then calls the test's handler. The
 * record is shared between the server's threads and the test, so it is accessed under the mutex,
 * and Requests hands out a copy.
 */
#include "support/registry_fake.h"

#include <chrono>
#include <stdexcept>

#include "support/mtls_server.h"

namespace depotsync::testsupport {

std::string RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

RegistryFake::RegistryFake(Handler handler)
    : handler_(std::move(handler)),
      server_(Certificates().server_cert.c_str(), Certificates().server_key.c_str()) {
  if (!server_.is_valid()) throw std::runtime_error("the test server certificate cannot be loaded");
  auto answer = [this](const httplib::Request& req, httplib::Response& res) { Answer(req, res); };
  // HEAD requests reach the GET handler; httplib drops the body.
  server_.Get(".*", answer);
  server_.Post(".*", answer);
  server_.Put(".*", answer);
  server_.Patch(".*", answer);
  server_.Delete(".*", answer);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("no free port on 127.0.0.1");
  // The port is bound before the thread starts, so url() is right at once; the loop below then
  // waits until the server accepts requests.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

RegistryFake::~RegistryFake() {
  server_.stop();
  thread_.join();
}

std::string RegistryFake::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> RegistryFake::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> RegistryFake::RequestsTo(const std::string& path) const {
  std::vector<RecordedRequest> matching;
  // Requests() returned a copy, so its elements can be moved from without touching the record.
  for (RecordedRequest& r : Requests()) {
    if (r.path == path) matching.push_back(std::move(r));
  }
  return matching;
}

void RegistryFake::Answer(const httplib::Request& req, httplib::Response& res) {
  std::size_t question = req.target.find('?');
  RecordedRequest recorded{req.method, req.path,
                           question == std::string::npos ? "" : req.target.substr(question + 1),
                           req.headers, req.body};
  {
    // The lock ends before the handler runs, so a handler may call Requests() without a deadlock
    // and finds its own request there.
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(recorded));
  }
  handler_(req, res);
}

}  // namespace depotsync::testsupport
