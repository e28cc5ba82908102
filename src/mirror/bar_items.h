// Counting items of one bar lent to the workers of a transfer or verification
// of many files: each worker holds one item at a time and rebinds it to the
// file at hand, so a run over 100,000 files makes as many items as it has
// workers instead of one per file (every item the bar makes stays registered
// with it for the bar's life). The items are never sized: the caller adds the
// size of every file to the bar's total up front, so total and progress are
// those that one sized item per file would give. The files are counted on the
// bar too (Progress::IncrementFiles), so that its count of files is theirs and
// not that of the items: the caller says when each is done (FileDone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "progress/progress.h"

namespace depotsync::mirror {

template <class Item>
class BarItems {
 public:
  // One item borrowed for one file; back to the pool when the lease ends.
  class Lease {
   public:
    Lease(BarItems& pool, std::shared_ptr<Item> item) : pool_(pool), item_(std::move(item)) {}
    ~Lease() { pool_.give(std::move(item_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Item& operator*() const { return *item_; }
    Item* operator->() const { return item_.get(); }

   private:
    BarItems& pool_;
    std::shared_ptr<Item> item_;
  };

  // Items of `bar` for `files` files.
  BarItems(progress::Progress& bar, std::size_t files) : bar_(bar) {
    bar_.IncrementFiles(static_cast<std::int64_t>(files));
  }

  // One of the files is dealt with (transferred, verified or failed).
  void FileDone() { bar_.FileDone(); }

  // An item labelled `label` (the file's base name).
  Lease Borrow(std::string label) {
    std::shared_ptr<Item> item;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        item = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!item) item = make();
    item->WithPrefix(std::move(label));
    return Lease(*this, std::move(item));
  }

 private:
  std::shared_ptr<Item> make();
  void give(std::shared_ptr<Item> item) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(item));
  }

  progress::Progress& bar_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Item>> free_;
};

template <>
inline std::shared_ptr<progress::Writer> BarItems<progress::Writer>::make() {
  return bar_.Writer(nullptr);
}

template <>
inline std::shared_ptr<progress::Reader> BarItems<progress::Reader>::make() {
  return bar_.Reader(nullptr);
}

}  // namespace depotsync::mirror
