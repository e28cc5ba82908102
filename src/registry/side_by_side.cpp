#include "registry/side_by_side.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "io/io.h"
#include "progress/progress.h"

namespace depotsync::registry {

TransferSlots::TransferSlots(int count) : count_(std::max(count, 1)) {}

TransferSlots::Slot::~Slot() {
  if (owner_ != nullptr) owner_->release();
}

TransferSlots::Slot::Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}

TransferSlots::Slot& TransferSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

TransferSlots::Slot TransferSlots::Acquire(const context::Context& ctx) {
  std::unique_lock lock(mu_);
  const std::stop_token& stop = ctx.Token();
  freed_.wait(lock, stop, [&] { return used_ < count_; });
  if (stop.stop_requested()) throw CancelledError();
  ++used_;
  return Slot(this);
}

void TransferSlots::release() {
  {
    std::lock_guard lock(mu_);
    --used_;
  }
  freed_.notify_one();
}

namespace {

// The image's items (a pull's writer, a push's reader) shared by the threads
// of its blobs: each blob transfer gets an item of its own, which passes its
// stream through untouched and counts its bytes into the image's item under
// one lock. The image's item is never bound to a blob's stream.
struct SharedItems {
  std::mutex mu;
  std::shared_ptr<progress::Writer> writer;
  std::shared_ptr<progress::Reader> reader;
  io::DiscardWriter sink;  // what the image's writer is bound to while counting

  // A source whose position moves by whatever it is told: seeking the image's
  // reader over it by n counts n bytes (negative: takes them back).
  class Counter : public io::ReadSeeker {
   public:
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::int64_t Seek(std::int64_t offset, io::Whence) override { return offset; }
  } counter;

  void wrote(const void* buf, std::size_t n) {
    std::lock_guard lock(mu);
    writer->WithWriter(&sink);
    writer->Write(buf, n);
    writer->WithWriter(nullptr);
  }
  void read(std::int64_t delta) {
    std::lock_guard lock(mu);
    reader->WithReader(&counter);
    reader->Seek(delta, io::Whence::kCurrent);
    reader->WithReader(nullptr);
  }
  void readEnd() {
    std::lock_guard lock(mu);
    reader->WithReader(&counter);
    char none = 0;
    reader->Read(&none, 1);  // marks the image's item read to an end, as one blob would
    reader->WithReader(nullptr);
  }
};

// Output settings belong to the image's item; a blob's item has none.
template <class Base>
class NoOutput : public Base {
 public:
  progress::Output& WithDisplayElapsedTime() override { return *this; }
  progress::Output& WithDisplayItemCount() override { return *this; }
  progress::Output& WithDisplayRate() override { return *this; }
  progress::Output& WithPrefix(std::string) override { return *this; }
  progress::Output& WithSuffix(std::string) override { return *this; }
  progress::Output& WithoutDisplayElapsedTime() override { return *this; }
  progress::Output& WithoutDisplayItemCount() override { return *this; }
  progress::Output& WithoutDisplayRate() override { return *this; }
};

class BlobWriter : public NoOutput<progress::Writer> {
 public:
  explicit BlobWriter(std::shared_ptr<SharedItems> shared) : shared_(std::move(shared)) {}
  void Write(const void* buf, std::size_t n) override {
    if (w_ == nullptr) throw Error("progress writer has no destination");
    w_->Write(buf, n);
    shared_->wrote(buf, n);
    written_ += static_cast<std::int64_t>(n);
  }
  progress::Writer& WithWriter(io::Writer* destination) override {
    w_ = destination;
    if (destination != nullptr) written_ = 0;
    return *this;
  }
  progress::Writer& WithSize(std::int64_t size) override {
    std::lock_guard lock(shared_->mu);
    shared_->writer->WithSize(size);
    return *this;
  }
  progress::Writer& Rewind() override { return TakeBack(written_); }
  progress::Writer& TakeBack(std::int64_t n) override {
    {
      std::lock_guard lock(shared_->mu);
      shared_->writer->TakeBack(n);
    }
    written_ = std::max<std::int64_t>(0, written_ - n);
    return *this;
  }

 private:
  std::shared_ptr<SharedItems> shared_;
  io::Writer* w_ = nullptr;
  std::int64_t written_ = 0;
};

class BlobReader : public NoOutput<progress::Reader> {
 public:
  explicit BlobReader(std::shared_ptr<SharedItems> shared) : shared_(std::move(shared)) {}
  std::size_t Read(void* buf, std::size_t n) override {
    if (r_ == nullptr) throw Error("progress reader has no source");
    const std::size_t got = r_->Read(buf, n);
    if (got == 0) {
      shared_->readEnd();
      return 0;
    }
    shared_->read(static_cast<std::int64_t>(got));
    position_ += static_cast<std::int64_t>(got);
    return got;
  }
  std::int64_t Seek(std::int64_t offset, io::Whence whence) override {
    if (r_ == nullptr) throw Error("progress reader has no source");
    const std::int64_t now = r_->Seek(offset, whence);
    if (now != position_) shared_->read(now - position_);
    position_ = now;
    return now;
  }
  progress::Reader& WithReader(io::ReadSeeker* source) override {
    r_ = source;
    position_ = 0;
    return *this;
  }
  progress::Reader& WithSize(std::int64_t size) override {
    std::lock_guard lock(shared_->mu);
    shared_->reader->WithSize(size);
    return *this;
  }

 private:
  std::shared_ptr<SharedItems> shared_;
  io::ReadSeeker* r_ = nullptr;
  std::int64_t position_ = 0;
};

}  // namespace

void ForEachSideBySide(const context::Context& ctx, int threads, std::size_t n,
                       const std::function<void(const context::Context&, std::size_t)>& step) {
  const std::size_t count =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), n);
  if (count <= 1) {
    for (std::size_t i = 0; i < n; ++i) step(ctx, i);
    return;
  }
  auto shared = std::make_shared<SharedItems>();
  shared->writer = progress::WriterFromContext(ctx);
  shared->reader = progress::ReaderFromContext(ctx);
  // Each step's own items, counting into the image's.
  auto stepContext = [&] {
    context::Context out = ctx;
    if (shared->writer) {
      out = progress::NewContextWriter(out, std::make_shared<BlobWriter>(shared));
    }
    if (shared->reader) {
      out = progress::NewContextReader(out, std::make_shared<BlobReader>(shared));
    }
    return out;
  };

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mu;
  std::exception_ptr first_error;
  auto work = [&] {
    while (!failed.load() && !ctx.Cancelled()) {
      const std::size_t i = next.fetch_add(1);
      if (i >= n) return;
      try {
        step(stepContext(), i);
      } catch (...) {
        std::lock_guard lock(error_mu);
        if (!first_error) first_error = std::current_exception();
        failed.store(true);
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(count - 1);
    try {
      for (std::size_t t = 1; t < count; ++t) helpers.emplace_back(work);
    } catch (...) {
      // Fewer helpers than asked for: the caller and those started do the work.
    }
    work();
  }  // the helpers are joined here
  if (first_error) std::rethrow_exception(first_error);
  ctx.ThrowIfCancelled();
}

}  // namespace depotsync::registry
