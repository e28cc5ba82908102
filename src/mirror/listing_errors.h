// The typed errors of the order's listings: nothing left after the filters, a
// cadence command on an older order, an order without registry credentials.
#pragma once

#include <string>
#include <vector>

#include "errors/error.h"

namespace depotsync::mirror {

// Text: Msg, then ", available repo types: <types>" when RepoTypes is not
// empty, then ", available platforms: <ids>" when PlatformIds is not empty.
class NoRepositoriesError : public Error {
 public:
  NoRepositoriesError(std::string msg, std::vector<std::string> platform_ids,
                      std::vector<std::string> repo_types);
  std::string Msg;
  std::vector<std::string> PlatformIds;
  std::vector<std::string> RepoTypes;
};

class InvalidOrvane4CommandError : public Error {
 public:
  InvalidOrvane4CommandError()
      : Error(
            "Command not valid for order type. This command is applicable only for Orvane 4 (and "
            "up) orders") {}
};

class NoRegistryCredentialsAvailableError : public Error {
 public:
  NoRegistryCredentialsAvailableError()
      : Error("Registry credentials were not found for this order") {}
};

// Text: Msg, then ", available cadences: <list>" when Cadences is not empty.
class NoCadencesError : public Error {
 public:
  NoCadencesError(std::string msg, std::vector<std::string> cadences);
  std::string Msg;
  std::vector<std::string> Cadences;
};

// Text: Msg, a line break, and the hint to list the releases.
class NoReleasesError : public Error {
 public:
  explicit NoReleasesError(std::string msg);
  std::string Msg;
};

// The fixed messages.
inline constexpr const char* kNoRepositoriesMsg = "No repositories match current filter";
inline constexpr const char* kNoCadencesMsg = "No cadences match current filter";
inline constexpr const char* kNoReleasesMsg = "No releases match current filter";

}  // namespace depotsync::mirror
