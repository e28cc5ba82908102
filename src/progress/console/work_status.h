// The state of every item of one bar, keyed by the item's random UUID.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace depotsync::progress::console {

using ItemId = std::array<std::uint8_t, 16>;

// A version-4 random UUID; the program stops if the system's random source fails.
ItemId NewItemId();
// The 36-character text form.
std::string ItemIdText(const ItemId& id);

enum Status : int { kReading = 0, kWriting = 1, kDone = 2 };

class WorkStatus {
 public:
  void Set(const ItemId& id, Status status);
  // kReading (0) for an unknown id.
  Status Get(const ItemId& id) const;
  std::size_t Len() const;
  std::size_t Complete() const;
  std::size_t Remaining() const { return Len() - Complete(); }

 private:
  std::map<ItemId, Status> m_;
  mutable std::mutex l_;
};

}  // namespace depotsync::progress::console
