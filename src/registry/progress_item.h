// The image's progress item (the context's reader for a push, writer for a
// pull) bound to one file for that file's transfer and unbound afterwards, so
// that the item never holds a file that is gone.
#pragma once

#include <memory>

#include "io/io.h"
#include "progress/progress.h"

namespace depotsync::registry {

template <class Item, class Stream, Item& (Item::*Bind)(Stream*)>
class BoundItem {
 public:
  // `item` may be null: the context carries none.
  BoundItem(std::shared_ptr<Item> item, Stream& file) : item_(std::move(item)) {
    if (item_) ((*item_).*Bind)(&file);
  }
  ~BoundItem() {
    if (item_) ((*item_).*Bind)(nullptr);
  }
  BoundItem(const BoundItem&) = delete;
  BoundItem& operator=(const BoundItem&) = delete;
  // The item, or null.
  Item* get() const { return item_.get(); }

 private:
  std::shared_ptr<Item> item_;
};

using BoundWriter = BoundItem<progress::Writer, io::Writer, &progress::Writer::WithWriter>;
using BoundReader = BoundItem<progress::Reader, io::ReadSeeker, &progress::Reader::WithReader>;

}  // namespace depotsync::registry
