/*
 * Passes reads and writes on to a bound stream and adds their bytes to the bar's shared counters.
 * ItemReader follows the stream position, ItemWriter the bytes still expected, and each reports
 * its state in `workers`. The streams are not owned and must outlive their use here.
 */
#include "progress/console/items.h"

#include <algorithm>
#include <utility>

#include "errors/error.h"

namespace depotsync::progress::console {

ItemReader::ItemReader(std::shared_ptr<Counters> counters, io::ReadSeeker* source, ItemId id)
    : counters_(std::move(counters)), r_(source) {
  out_.id = id;
}

std::size_t ItemReader::Read(void* buf, std::size_t n) {
  if (r_ == nullptr) throw Error("progress reader has no source");
  std::size_t got = r_->Read(buf, n);
  // Zero bytes is taken as the end, so the item is done at the read after the last byte.
  if (got == 0) {
    counters_->workers.Set(out_.id, kDone);
    return 0;
  }
  counters_->current.fetch_add(static_cast<std::int64_t>(got), std::memory_order_relaxed);
  position_ += static_cast<std::int64_t>(got);
  return got;
}

std::int64_t ItemReader::Seek(std::int64_t offset, io::Whence whence) {
  if (r_ == nullptr) throw Error("progress reader has no source");
  std::int64_t now = r_->Seek(offset, whence);
  // From position 1000, a seek to 200 adds -800 and one to 1500 adds 500.
  counters_->current.fetch_add(now - position_, std::memory_order_relaxed);
  position_ = now;
  return now;
}

progress::Reader& ItemReader::WithReader(io::ReadSeeker* source) {
  r_ = source;
  // Bytes already counted stay; the new source is assumed to stand at its start.
  position_ = 0;
  return *this;
}

progress::Reader& ItemReader::WithSize(std::int64_t size) {
  counters_->total.fetch_add(size, std::memory_order_relaxed);
  return *this;
}

ItemWriter::ItemWriter(std::shared_ptr<Counters> counters, io::Writer* destination, ItemId id)
    : counters_(std::move(counters)), w_(destination) {
  out_.id = id;
}

void ItemWriter::Write(const void* buf, std::size_t n) {
  if (w_ == nullptr) throw Error("progress writer has no destination");
  // Written before counting, so a write that throws leaves the counters alone.
  w_->Write(buf, n);
  counters_->current.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  written_ += static_cast<std::int64_t>(n);
  size_ -= static_cast<std::int64_t>(n);
  // After WithSize(300), three writes of 100 finish the item; without a size the first write does.
  if (size_ <= 0 && !done_) {
    done_ = true;
    counters_->workers.Set(out_.id, kDone);
  }
}

progress::Writer& ItemWriter::WithWriter(io::Writer* destination) {
  w_ = destination;
  // Unbinding keeps the count, so that a failed attempt can still be taken back.
  if (destination != nullptr) written_ = 0;
  return *this;
}

// With 120 of 300 bytes written, `current` drops by 120 and `size_` returns from 180 to 300.
progress::Writer& ItemWriter::Rewind() { return TakeBack(std::exchange(written_, 0)); }

progress::Writer& ItemWriter::TakeBack(std::int64_t n) {
  counters_->current.fetch_sub(n, std::memory_order_relaxed);
  size_ += n;
  // Clamped because `n` may exceed what this binding wrote, or `written_` may already be zeroed by
  // Rewind.
  written_ = std::max<std::int64_t>(0, written_ - n);
  if (done_ && size_ > 0) {
    done_ = false;
    counters_->workers.Set(out_.id, kWriting);
  }
  return *this;
}

progress::Writer& ItemWriter::WithSize(std::int64_t size) {
  // Replaces what this item expects but adds to the bar's total, so an item reused for another
  // file keeps the earlier sizes in the total.
  size_ = size;
  counters_->total.fetch_add(size, std::memory_order_relaxed);
  return *this;
}

}  // namespace depotsync::progress::console
