// RPM version ordering: the segment comparison of version strings (with the
// tilde extension, the caret being an ordinary separator), the package version
// record NEVRA, and a sortable list of such records.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace depotsync::rpmver {

// Compares two version strings: -1 when `first` is older, 1 when it is newer,
// 0 when they are equal under the rule (1.0, 1_0 and 1..0 are equal).
int Vercmp(std::string_view first, std::string_view second);

// Name, epoch, version, release and architecture of a package. An empty Epoch
// stays empty (it is older than epoch 0).
struct NEVRA {
  std::string Name;
  std::string Epoch;
  std::string Version;
  std::string Release;
  std::string Arch;

  // "name-epoch:version-release.arch.rpm"; an empty epoch leaves nothing
  // between "-" and ":".
  std::string String() const;

  bool operator==(const NEVRA&) const = default;
};

// Reads the text form written by NEVRA::String back ("bash-0:5.1-2.el9.x86_64.rpm";
// the ".rpm" suffix and the "epoch:" part are optional). Returns nothing when
// the text lacks the name, version, release or architecture part.
std::optional<NEVRA> ParseNEVRA(std::string_view text);

// Epoch, then version, then release, each by Vercmp. Name and Arch are never
// compared.
int NEVRAcmp(const NEVRA& a, const NEVRA& b);

// A list of NEVRA records ordered oldest first by Sort (not stable).
class NEVRASlice : public std::vector<NEVRA> {
 public:
  using std::vector<NEVRA>::vector;

  std::size_t Len() const { return size(); }
  bool Less(std::size_t i, std::size_t j) const { return NEVRAcmp((*this)[i], (*this)[j]) < 0; }
  void Swap(std::size_t i, std::size_t j) { std::swap((*this)[i], (*this)[j]); }
  void Sort();
};

}  // namespace depotsync::rpmver
