// Many files of the delivery service fetched with their transfers in flight
// together on the calling thread (Downloader::GetAll): while fewer than the
// limit are running and files remain, the next file is started; each
// completion runs the file's own checks; a transfer that failed transiently is
// tried again after its wait (http/retry.h decides, as for Retrying) while the
// others go on.
//
//   class PackageFetch : public downloader::Fetch { ... };
//   d.GetAll(ctx, 16, [&] { return next package's fetch, or null; },
//            [&](std::unique_ptr<Fetch> f, std::exception_ptr e) { log, keep e });
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "io/io.h"

namespace depotsync::context {
class Context;
}  // namespace depotsync::context

namespace depotsync::http {
struct Request;
struct TransferOutcome;
class TransferSet;
class Retrier;
}  // namespace depotsync::http

namespace depotsync::downloader {

// The package transfers a run keeps in flight by default, over all its
// workers: at a 50 ms round trip this fetches small files about as fast as
// twice as many do. At most http::kMaxInFlight (64).
inline constexpr int kDefaultInFlight = 32;

// One file to fetch. Each attempt writes into a destination of its own: Begin
// makes it, then either End (the whole 200 body arrived) or Abandon (the
// attempt failed, End threw, or the run was cancelled) follows.
class Fetch {
 public:
  virtual ~Fetch() = default;
  // The path below the base URL (JoinURL).
  virtual const std::string& Path() const = 0;
  // A fresh destination for the body, never one holding part of an earlier
  // attempt. Throwing fails the file.
  virtual io::Writer& Begin() = 0;
  // The body is whole: check it and keep it. Throwing fails the file.
  virtual void End() = 0;
  // Drops what Begin made.
  virtual void Abandon() noexcept = 0;
};

// The next file to fetch, or null when none remain (it is not asked again).
using NextFetch = std::function<std::unique_ptr<Fetch>()>;
// A file that failed for good (no retry left, a permanent failure, a failed
// check, cancellation) with its error; it is not attempted again.
using FetchFailed = std::function<void(std::unique_ptr<Fetch> fetch, std::exception_ptr error)>;

namespace detail {
// Up to this many bytes of an answer other than 200 (a 404 page, a 503 notice)
// are read and dropped, so the connection stays open for the next file; a
// longer body ends the connection.
inline constexpr std::size_t kErrorBodyLimit = std::size_t{64} * 1024;

// The request of a GET of `url` from the delivery service.
http::Request GetRequest(const std::string& url);

// The exception a failed transfer of `url` stands for: CancelledError, the
// writer's or redirect's error, DownloadError for another status than 200,
// TransportError for the rest.
std::exception_ptr FailureOf(const http::TransferOutcome& out, const std::string& url);

// GetAll on `set`, the files' paths below `base`.
void DriveFetches(http::TransferSet& set, const http::Retrier& retrier, const std::string& base,
                  const context::Context& ctx, const NextFetch& next, const FetchFailed& failed);
}  // namespace detail

}  // namespace depotsync::downloader
