// What the transfer handles of one client share besides their settings: the
// TLS sessions (so that a new connection resumes a session instead of a full
// handshake with the client certificate) and the DNS answers.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>

namespace depotsync::http {

class SessionShare {
 public:
  SessionShare();
  ~SessionShare();
  SessionShare(const SessionShare&) = delete;
  SessionShare& operator=(const SessionShare&) = delete;

  // The libcurl share handle (a CURLSH*), for CURLOPT_SHARE.
  void* get() const { return share_.get(); }

  // The lock of one kind of shared data (a curl_lock_data value).
  std::mutex& LockOf(int data) { return locks_[static_cast<std::size_t>(data) % locks_.size()]; }

 private:
  struct ShareFree {
    void operator()(void* share) const noexcept;
  };
  std::unique_ptr<void, ShareFree> share_;
  std::array<std::mutex, 8> locks_;
};

}  // namespace depotsync::http
