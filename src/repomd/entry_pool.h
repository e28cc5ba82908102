// Dependency entries of a primary file stored once each: a distribution's
// packages require the same few thousand library names over and over, so each
// package keeps only entry numbers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "repomd/arena.h"

namespace depotsync::repomd {

class EntryPool {
 public:
  // The number of the entry (name, sign, version), adding it when new. `hash`
  // is Hash of the three texts (worked out by whoever has the time for it).
  std::uint32_t Intern(std::uint64_t hash, std::string_view name, std::string_view sign,
                       std::string_view version);
  static std::uint64_t Hash(std::string_view name, std::string_view sign, std::string_view version);
  // The three texts of entry `id`.
  void Get(std::uint32_t id, std::string_view& name, std::string_view& sign,
           std::string_view& version) const;

 private:
  void rehash();

  Arena text_;
  std::vector<const char*> entries_;  // "name\0sign\0version\0"
  std::vector<std::uint32_t> slots_;  // open addressing: entry number + 1, 0 = empty
};

}  // namespace depotsync::repomd
