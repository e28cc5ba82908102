// A repository of an order, named by its relative path on the delivery service
// (and below the local mirror directory). The last path segment encodes
// "<orderable>-<version>-<arch>_<vendor>_<os>_<osversion>-<type>".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace depotsync::repositorypath {

// The first four "_"-separated parts of the platform field.
struct Platform {
  std::string Arch;
  std::string Vendor;
  std::string OS;
  std::string Version;

  bool operator==(const Platform&) const = default;
};

struct RepositoryPath {
  std::string Path;        // as given; the identity of the repository
  std::string Level;       // release level from the second segment, or empty
  std::string Stage;       // stage from the second segment, or empty
  std::string Orderable;   // first dash field of the last segment
  std::string Version;     // second dash field
  std::string PlatformID;  // third dash field with "_" replaced by "-"
  std::string Type;        // "yum", "apt", "docker", "zavmd", ...
  std::string SubType;     // what precedes a "zavmd" ending, else empty
  ::depotsync::repositorypath::Platform Platform;

  bool operator==(const RepositoryPath&) const = default;
};

// Parses a repository path; pure text work. A platform field with fewer than
// four "_" parts leaves the missing Platform parts empty, so no input fails.
RepositoryPath New(std::string_view path);

// True for the release levels "snapshot", "milestone", "release", "shipped".
bool isValidLevel(std::string_view word);

// Repository paths ordered by Path, byte-wise ascending.
class Slice : public std::vector<RepositoryPath> {
 public:
  using std::vector<RepositoryPath>::vector;

  std::size_t Len() const { return size(); }
  bool Less(std::size_t i, std::size_t j) const { return (*this)[i].Path < (*this)[j].Path; }
  void Swap(std::size_t i, std::size_t j) { std::swap((*this)[i], (*this)[j]); }
  void Sort();
};

}  // namespace depotsync::repositorypath
