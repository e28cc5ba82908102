// An in-process HTTP server on 127.0.0.1 for the transfer tests (Debian's
// cpp-httplib): a test adds its routes to server(), then Start binds a free port
// and serves on a thread of its own; Stop (also the destructor) tells handlers
// that hold a body open to give up and joins the thread. A test whose handlers
// use its own members calls Stop in its destructor, before those members go.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace testsupport {

class LocalHttpServer {
 public:
  LocalHttpServer() = default;
  ~LocalHttpServer() { Stop(); }
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  httplib::Server& server() { return server_; }
  // One thread per connection, so that every transfer in flight has its own.
  void ThreadPerConnection(int threads = 80) {
    server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  }

  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    stopping_ = true;
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }
  bool stopping() const { return stopping_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // `path` answers 200 with a body said to be `size` bytes long of which only
  // `head` comes; the connection is then dropped (cut) or held until Stop (stalled).
  void ServeCutBody(const std::string& path, std::size_t size, std::string head) {
    server_.Get(path, [size, head](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(size, "application/octet-stream",
                               [head](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;  // drop the connection
                                 return sink.write(head.data(), head.size());
                               });
    });
  }
  void ServeStalledBody(const std::string& path, std::size_t size, std::string head) {
    server_.Get(path, [this, size, head](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          size, "application/octet-stream",
          [this, head](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset == 0) return sink.write(head.data(), head.size());
            while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return false;
          });
    });
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace testsupport
