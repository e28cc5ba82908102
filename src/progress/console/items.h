// The counting items of a console bar.
#pragma once

#include <memory>
#include <string>

#include "progress/console/bar.h"

namespace depotsync::progress::console {

struct ItemSettings {
  ItemId id{};
  std::string prefix;
  std::string suffix;
  bool displayItemCount = false;
  bool displayRate = false;
  bool displayElapstedTime = false;
};

// The eight display settings, stored per item; the bar draws only its template,
// so they do not change what is shown.
template <class Base>
class WithOutput : public Base {
 public:
  Output& WithDisplayElapsedTime() override { return Set(out_.displayElapstedTime, true); }
  Output& WithDisplayItemCount() override { return Set(out_.displayItemCount, true); }
  Output& WithDisplayRate() override { return Set(out_.displayRate, true); }
  Output& WithPrefix(std::string prefix) override {
    out_.prefix = std::move(prefix);
    return *this;
  }
  Output& WithSuffix(std::string suffix) override {
    out_.suffix = std::move(suffix);
    return *this;
  }
  Output& WithoutDisplayElapsedTime() override { return Set(out_.displayElapstedTime, false); }
  Output& WithoutDisplayItemCount() override { return Set(out_.displayItemCount, false); }
  Output& WithoutDisplayRate() override { return Set(out_.displayRate, false); }
  const ItemSettings& Settings() const { return out_; }

 protected:
  Output& Set(bool& flag, bool value) {
    flag = value;
    return *this;
  }
  ItemSettings out_;
};

class ItemReader : public WithOutput<progress::Reader> {
 public:
  ItemReader(std::shared_ptr<Counters> counters, io::ReadSeeker* source, ItemId id);
  std::size_t Read(void* buf, std::size_t n) override;
  // The bar follows the stream position: a rewind takes back the bytes that will
  // be read again, a seek forward counts the bytes skipped.
  std::int64_t Seek(std::int64_t offset, io::Whence whence) override;
  progress::Reader& WithReader(io::ReadSeeker* source) override;
  progress::Reader& WithSize(std::int64_t size) override;

 private:
  std::shared_ptr<Counters> counters_;
  io::ReadSeeker* r_;
  std::int64_t position_ = 0;
};

class ItemWriter : public WithOutput<progress::Writer> {
 public:
  ItemWriter(std::shared_ptr<Counters> counters, io::Writer* destination, ItemId id);
  void Write(const void* buf, std::size_t n) override;
  progress::Writer& WithWriter(io::Writer* destination) override;
  progress::Writer& WithSize(std::int64_t size) override;
  progress::Writer& Rewind() override;
  progress::Writer& TakeBack(std::int64_t n) override;

 private:
  std::shared_ptr<Counters> counters_;
  io::Writer* w_;
  std::int64_t size_ = 0;     // bytes still expected
  std::int64_t written_ = 0;  // since the item was last bound to a stream
  bool done_ = false;
};

}  // namespace depotsync::progress::console
