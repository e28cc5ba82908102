// What the engine codes against to show progress: one Progress (bar) per
// operation, and one counting Reader or Writer per item (a package, a file, an
// image) wrapping the item's real stream. Many workers feed the same bar.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "context/context.h"
#include "io/io.h"

namespace depotsync::progress {

// Per-item display settings; every operation returns the item's Output so
// calls can be chained.
class Output {
 public:
  virtual ~Output() = default;
  virtual Output& WithDisplayElapsedTime() = 0;
  virtual Output& WithDisplayItemCount() = 0;
  virtual Output& WithDisplayRate() = 0;
  virtual Output& WithPrefix(std::string prefix) = 0;
  virtual Output& WithSuffix(std::string suffix) = 0;
  virtual Output& WithoutDisplayElapsedTime() = 0;
  virtual Output& WithoutDisplayItemCount() = 0;
  virtual Output& WithoutDisplayRate() = 0;
};

// One item being read: reads (and seeks) the wrapped stream and counts the bytes.
class Reader : public io::ReadSeeker, public Output {
 public:
  // Replaces the wrapped stream (not owned; it must outlive its use here).
  virtual Reader& WithReader(io::ReadSeeker* source) = 0;
  // Adds `size` (negative to remove work) to the bar's total.
  virtual Reader& WithSize(std::int64_t size) = 0;
};

// One item being written: writes to the wrapped stream and counts the bytes.
class Writer : public io::Writer, public Output {
 public:
  virtual Writer& WithWriter(io::Writer* destination) = 0;
  virtual Writer& WithSize(std::int64_t size) = 0;
  // Takes back from the bar the bytes written through this item since it was
  // last bound to a stream: an attempt that failed is not progress, and a
  // retry starts again from the first byte.
  virtual Writer& Rewind() = 0;
  // Takes back `n` bytes written through this item, whatever it is bound to:
  // for items that count for several streams at once, one of which failed.
  virtual Writer& TakeBack(std::int64_t n) = 0;
};

// One bar.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual Progress& IncrementTotalSize(std::int64_t n) = 0;
  // A new counting item on this bar; the stream may be bound later.
  virtual std::shared_ptr<progress::Reader> Reader(io::ReadSeeker* source) = 0;
  // The destination of the drawing (not owned); standard error by default.
  virtual void SetOutput(io::Writer* destination) = 0;
  virtual Progress& Start() = 0;
  virtual void Stop() = 0;
  virtual Progress& WithTotalSize(std::int64_t n) = 0;
  virtual Progress& WithWidth(int width) = 0;
  virtual std::shared_ptr<progress::Writer> Writer(io::Writer* destination) = 0;
  // A bar of things rather than bytes (manifests fetched, say): its counters
  // and rate are drawn as plain numbers.
  virtual Progress& WithItemUnits() = 0;
  // Advances the bar by `n` things; for progress that is no stream.
  virtual Progress& Increment(std::int64_t n) = 0;
  // For items lent to one file after another (a transfer or verification of
  // many files keeps as many items as workers): `n` more files to count on
  // this bar. Once a bar counts files so, they are its count of things done,
  // not its items.
  virtual Progress& IncrementFiles(std::int64_t n) = 0;
  // One of those files is dealt with: transferred, verified or failed.
  virtual Progress& FileDone() = 0;
};

// Context keys of the per-image items that travel through the registry client.
inline constexpr const char* kReaderKey = "progress_bar_reader";
inline constexpr const char* kWriterKey = "progress_bar_writer";

context::Context NewContextReader(const context::Context& ctx, std::shared_ptr<Reader> reader);
context::Context NewContextWriter(const context::Context& ctx, std::shared_ptr<Writer> writer);
// The stored item, or null when the context holds none.
std::shared_ptr<Reader> ReaderFromContext(const context::Context& ctx);
std::shared_ptr<Writer> WriterFromContext(const context::Context& ctx);

}  // namespace depotsync::progress
