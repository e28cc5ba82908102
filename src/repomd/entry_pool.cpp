/*
 * Interns triples of texts: equal triples get one number, and the number gives the texts back. The
 * texts lie in an arena, entries_ maps a number to its text, and slots_ finds a number by hash.
 * Texts must hold no NUL, since a NUL marks where each one ends.
 */
#include "repomd/entry_pool.h"

#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

namespace depotsync::repomd {

namespace {

std::string_view next(const char*& p) {
  std::string_view s(p);
  p += s.size() + 1;
  return s;
}

}  // namespace

std::uint64_t EntryPool::Hash(std::string_view name, std::string_view sign,
                              std::string_view version) {
  // The library's string hash reads eight bytes at a time; the three are
  // combined so that moving text between them changes the result.
  std::hash<std::string_view> hash;
  std::uint64_t h = hash(name);
  h = (h ^ (sign.size() + 1)) * 0x9e3779b97f4a7c15ULL ^ hash(sign);
  h = (h ^ (version.size() + 1)) * 0x9e3779b97f4a7c15ULL ^ hash(version);
  return h ^ (h >> 29);
}

void EntryPool::Get(std::uint32_t id, std::string_view& name, std::string_view& sign,
                    std::string_view& version) const {
  const char* p = entries_.at(id);
  name = next(p);
  sign = next(p);
  version = next(p);
}

void EntryPool::rehash() {
  // The size stays a power of two, so that `& (size - 1)` picks a slot.
  std::size_t size = slots_.empty() ? 1024 : slots_.size() * 2;
  std::vector<std::uint32_t> slots(size, 0);
  for (std::uint32_t id = 0; id < entries_.size(); ++id) {
    std::string_view n, s, v;
    Get(id, n, s, v);
    std::size_t i = Hash(n, s, v) & (size - 1);
    while (slots[i] != 0) i = (i + 1) & (size - 1);
    slots[i] = id + 1;
  }
  slots_.swap(slots);
}

std::uint32_t EntryPool::Intern(std::uint64_t hash, std::string_view name, std::string_view sign,
                                std::string_view version) {
  // Growing at half full keeps empty slots, without which the probe loop might not end; the 513th
  // entry doubles 1024 slots. The mask must be taken after this.
  if ((entries_.size() + 1) * 2 > slots_.size()) rehash();
  std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  for (; slots_[i] != 0; i = (i + 1) & mask) {
    std::string_view n, s, v;
    Get(slots_[i] - 1, n, s, v);
    if (n == name && s == sign && v == version) return slots_[i] - 1;
  }
  // Keeps number + 1 within 32 bits.
  if (entries_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
    throw std::length_error("too many dependency entries");
  }
  char* p = text_.Allocate(name.size() + sign.size() + version.size() + 3);
  entries_.push_back(p);
  for (std::string_view s : {name, sign, version}) {
    // An empty view may have a null pointer, which memcpy must not get.
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    p += s.size() + 1;
  }
  auto id = static_cast<std::uint32_t>(entries_.size() - 1);
  // The probe stopped at this empty slot.
  slots_[i] = id + 1;
  return id;
}

}  // namespace depotsync::repomd
