// Many requests in flight on one thread: one libcurl multi handle drives up to
// limit() transfers at once, so that the thread waits on the network once for
// all of them instead of one round trip per request. Over h2 the transfers
// share one connection per host (multiplexed); over HTTP/1.1 they open
// kept-alive connections, never more than limit() per host.
//
//   http::TransferSet set(settings, store, &share, 16);
//   set.Start(7, request, writer);                // while set.running() < set.limit()
//   for (auto& done : set.Wait(token, deadline))  // done.id == 7, done.outcome
//
// Each request has its own writer and the same rules as Transfer::Run:
// redirects of GET and HEAD checked hop by hop, only a 200 body reaches the
// writer. A cancelled token ends every running transfer at once. The set is
// made for downloads: an upload's body is not watched for a stall here, as
// Transfer::Run watches it.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

#include "http/transfer.h"
#include "io/io.h"

namespace depotsync::http {

// The most transfers one set keeps in flight, and so the most connections it
// opens to one host.
inline constexpr int kMaxInFlight = 64;

class TransferSet {
 public:
  struct Done {
    std::uint64_t id = 0;
    TransferOutcome outcome;
  };

  // `limit` is clamped to 1 .. kMaxInFlight. What the arguments point to must
  // outlive the set, as for Transfer.
  TransferSet(const TransferSettings& settings, X509_STORE* store, const SessionShare* share,
              int limit);
  ~TransferSet();
  TransferSet(const TransferSet&) = delete;
  TransferSet& operator=(const TransferSet&) = delete;

  int limit() const;
  std::size_t running() const;

  // Starts `request` (copied) with its 200 body going to `w`, which must
  // outlive the transfer; `id` names it in Done. Throws when running() is at
  // the limit or the request is malformed (nothing is started then).
  void Start(std::uint64_t id, const Request& request, io::Writer& w);

  // Drives the running transfers until at least one has ended, none is left
  // or `until` has come; returns those that ended. Once `token` is cancelled,
  // every running transfer ends with TransferOutcome::cancelled.
  std::vector<Done> Wait(const std::stop_token& token, std::chrono::steady_clock::time_point until);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace depotsync::http
