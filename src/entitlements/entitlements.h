// The order's entitlements.json: the order kind, its repositories (version "2")
// or its master-cadence file (version "3"), and its container registry.
#pragma once

#include <string>
#include <vector>

#include "io/io.h"
#include "repositorypath/repositorypath.h"

namespace depotsync::entitlements {

struct Repo {
  std::string RepoPath;  // a repository path
};

struct Registry {
  std::string Location;  // host and optional path
  std::string Username;
  std::string Password;
};

struct Orderable {
  std::string OC;
  std::string SU;
};

struct Entitlements {
  std::string Version;        // "2" or "3"; absent or empty reads as "2"
  std::string MasterCadence;  // path of the master-cadence file (version "3")
  std::vector<std::string> DeploymentTypes;
  std::string RestrictionCode;
  std::vector<Repo> RepoList;  // the repositories of a version "2" order
  ::depotsync::entitlements::Registry Registry;
  std::vector<Orderable> OrderablesList;

  // New of every RepoPath, in file order.
  repositorypath::Slice GetRepositoryList() const;

  // One line of compact JSON: keys in field order, the empty optional members
  // left out, "registry" always written with its three keys.
  std::string Encode() const;

  // Writes Encode() and a line break to `file_name`, readable by its owner only
  // (0600), creating the parent directories (0755). The file is replaced
  // atomically. Throws PathError.
  void WriteEntitlementsFile(const std::string& file_name) const;
};

// Decodes the first JSON value of `r`; an empty Version becomes "2". Throws
// depotsync::Error for a decoding error and what `r` throws.
Entitlements ParseEntitlements(io::Reader& r);

}  // namespace depotsync::entitlements
