/*
 * Makes random item ids and keeps the latest status of each id in a map. The WorkStatus methods
 * here hold the mutex for their whole body, so none may call another from inside: std::mutex is
 * not recursive.
 */
#include "progress/console/work_status.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "verify/digest.h"

namespace depotsync::progress::console {

ItemId NewItemId() {
  ItemId id;
  std::size_t got = 0;
  while (got < id.size()) {
    ssize_t n = ::getrandom(id.data() + got, id.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  // The UUID layout wants version 4 in the high half of byte 6 and the bits 10 at the top of byte
  // 8: 0xff becomes 0x4f and 0xbf.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

std::string ItemIdText(const ItemId& id) {
  std::string text = verify::HexEncode(verify::Bytes(id.begin(), id.end()));
  // Inserted from the back, so the smaller offsets still count plain hex digits; the 32 digits end
  // up in groups of 8-4-4-4-12.
  for (std::size_t dash : {20, 16, 12, 8}) text.insert(dash, 1, '-');
  return text;
}

void WorkStatus::Set(const ItemId& id, Status status) {
  std::lock_guard lock(l_);
  m_[id] = status;
}

Status WorkStatus::Get(const ItemId& id) const {
  std::lock_guard lock(l_);
  auto it = m_.find(id);
  return it == m_.end() ? kReading : it->second;
}

std::size_t WorkStatus::Len() const {
  std::lock_guard lock(l_);
  return m_.size();
}

std::size_t WorkStatus::Complete() const {
  std::lock_guard lock(l_);
  return static_cast<std::size_t>(
      std::count_if(m_.begin(), m_.end(), [](const auto& kv) { return kv.second == kDone; }));
}

}  // namespace depotsync::progress::console
