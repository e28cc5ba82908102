// The transfer handles of one HTTP client. A call borrows an idle handle (making
// one when none is idle) and returns it afterwards, so workers sharing the pool
// never share a handle, and a worker's next call usually gets a handle whose
// connection is still open. A worker that keeps many requests in flight gets a
// TransferSet of the same settings (NewSet). All of them share the client's
// trusted roots, TLS sessions and DNS answers.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "http/session_share.h"
#include "http/transfer.h"
#include "http/transfer_set.h"
#include "io/io.h"

namespace depotsync::http {

class TransferPool {
 public:
  // What `settings` points to must outlive the pool.
  explicit TransferPool(TransferSettings settings);
  ~TransferPool();
  TransferPool(const TransferPool&) = delete;
  TransferPool& operator=(const TransferPool&) = delete;

  // Transfer::Run on a borrowed handle.
  TransferOutcome Run(const std::stop_token& token, const Request& request, io::Writer& w);

  // A set of up to `limit` transfers in flight with the pool's settings; it
  // must not outlive the pool.
  std::unique_ptr<TransferSet> NewSet(int limit);

 private:
  X509_STORE* trustStore();

  std::unique_ptr<Transfer> Acquire();
  void Release(std::unique_ptr<Transfer> transfer);

  const TransferSettings settings_;
  // The trusted roots of all the pool's connections, read at the first one.
  std::once_flag store_once_;
  TrustStorePtr store_;
  SessionShare share_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Transfer>> idle_;
};

}  // namespace depotsync::http
