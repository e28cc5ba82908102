// The three files that lead from an Orvane 4 order to its repositories: the
// master-cadence file lists the cadences (release streams in versions), each
// cadence file lists its releases, and each release names a deployable-unit
// file whose units name the repositories.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cadencedata/filter.h"
#include "repositorypath/repositorypath.h"

namespace depotsync::cadencedata {

inline constexpr std::string_view kSupported = "SUPPORTED";

struct Cadence {
  std::string Name;          // "stable", "fast", ...
  std::string Version;       // ordered by the RPM version comparison
  std::string Releases;      // path of this cadence's cadence file below the base URL
  std::string SupportLevel;  // "SUPPORTED" marks a supported cadence
  std::string Visibility;

  bool IsSupported() const { return SupportLevel == kSupported; }
  bool operator==(const Cadence&) const = default;
};

// A list of cadences; Sort orders by Name, and within one name by Version.
class CadSlice : public std::vector<Cadence> {
 public:
  using std::vector<Cadence>::vector;
  std::size_t Len() const { return size(); }
  bool Less(std::size_t i, std::size_t j) const;
  void Swap(std::size_t i, std::size_t j) { std::swap((*this)[i], (*this)[j]); }
  void Sort();
  // The cadence to use when only the latest is wanted: of the sorted list, the
  // first "fast" cadence (its lowest version), else the last "stable" cadence,
  // else the last cadence. The list must not be empty.
  Cadence Latest() const;
};

// The master-cadence file.
struct MCData {
  std::string CadenceRepo;
  CadSlice CadenceList;
  std::string Name;
  std::string Release;

  // The cadences whose SupportLevel is "SUPPORTED", in list order.
  CadSlice GetSupportedCadenceList() const;
};

// One release of a cadence.
struct DUList {
  std::string DUList;   // path of the release's deployable-unit file below the base URL
  std::string Release;  // release identifier, compared as text

  bool operator==(const struct DUList&) const = default;
};

// Releases; Sort orders by Release DESCENDING byte-wise (2024.9 before 2024.10).
class RelSlice : public std::vector<DUList> {
 public:
  using std::vector<DUList>::vector;
  std::size_t Len() const { return size(); }
  bool Less(std::size_t i, std::size_t j) const { return (*this)[i].Release > (*this)[j].Release; }
  void Swap(std::size_t i, std::size_t j) { std::swap((*this)[i], (*this)[j]); }
  void Sort();
};

// A cadence file.
struct CadData {
  struct DUList Latest;
  std::string Name;
  RelSlice Releases;
  std::string Version;

  RelSlice GetReleaseList() const { return Releases; }
};

struct DeployableUnits {
  std::string UnitName;
  std::string UnitPath;
  std::string UnitRef;  // a repository path
  std::string UnitTag;
  std::string UnitType;  // "docker_tag" for images
};

// A deployable-unit file.
struct LODData {
  std::string Name;
  std::string Version;
  std::string Release;
  std::vector<DeployableUnits> DU;

  // New of every UnitRef, in file order, duplicates kept.
  repositorypath::Slice GetRepositoryList() const;
};

// Decode a whole file; decoding errors are thrown as depotsync::Error.
MCData ParseMCFile(std::string_view bytes);
CadData ParseCadFile(std::string_view bytes);
LODData ParseLODFile(std::string_view bytes);

// The matchers of the user's filters: "<name>-<version>" of a cadence, and the
// Release of a release. An absent filter matches everything.
bool MatchCadenceNameVersion(const std::optional<Filter>& filter, const Cadence& cadence);
bool MatchCadenceRelease(const std::optional<Filter>& filter, const struct DUList& release);

// Saves `bytes` as `file_name` with the permission bits `mode`: the missing
// parent directories are created with mode 0755 (less the process's
// file-creation mask) and the bytes replace the file atomically. Throws PathError.
void WriteOrderFile(std::string_view bytes, const std::string& file_name, mode_t mode);

// Saves a fetched file exactly as received: WriteOrderFile with mode 0644.
void WriteCadenceFile(std::string_view bytes, const std::string& file_name);

// The deployable-unit file with every unit's "unitPath" set to "", re-encoded
// (compact, keys sorted at every level, numbers as doubles).
std::string RewriteLODDUUnitPath(std::string_view bytes);
// Sets `field` of every object of the "deployableUnits" list to the string
// `value`; throws Error when the file is not an object holding such a list.
std::string rewriteLODDUField(std::string_view bytes, const std::string& field,
                              const std::string& value);

}  // namespace depotsync::cadencedata
