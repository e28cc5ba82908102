/*
 * Builds the texts of the listing errors from a bare message and the choices that can be offered
 * instead. The helpers compose the full text for the base class, while the constructors also keep
 * the message and lists as separate fields for callers that want them unjoined.
 */
#include "mirror/listing_errors.h"

#include <fmt/format.h>

namespace depotsync::mirror {
namespace {

// For message "m", types yum and apt and platform p1 the result is "m, available repo types: yum,
// apt, available platforms: p1".
std::string RepositoriesText(const std::string& msg, const std::vector<std::string>& platform_ids,
                             const std::vector<std::string>& repo_types) {
  std::string text = msg;
  if (!repo_types.empty())
    text += ", available repo types: " + fmt::format("{}", fmt::join(repo_types, ", "));
  if (!platform_ids.empty()) {
    text += ", available platforms: " + fmt::format("{}", fmt::join(platform_ids, ", "));
  }
  return text;
}

std::string CadencesText(const std::string& msg, const std::vector<std::string>& cadences) {
  if (cadences.empty()) return msg;
  return msg + ", available cadences: " + fmt::format("{}", fmt::join(cadences, ", "));
}

}  // namespace

// The base class is initialized before the fields, so the helper reads the arguments before they
// are moved from.
NoRepositoriesError::NoRepositoriesError(std::string msg, std::vector<std::string> platform_ids,
                                         std::vector<std::string> repo_types)
    : Error(RepositoriesText(msg, platform_ids, repo_types)),
      Msg(std::move(msg)),
      PlatformIds(std::move(platform_ids)),
      RepoTypes(std::move(repo_types)) {}

NoCadencesError::NoCadencesError(std::string msg, std::vector<std::string> cadences)
    : Error(CadencesText(msg, cadences)), Msg(std::move(msg)), Cadences(std::move(cadences)) {}

NoReleasesError::NoReleasesError(std::string msg)
    : Error(msg +
            "\nTo get a list of available cadence version releases, run depotsync list remote "
            "cadence releases command"),
      Msg(std::move(msg)) {}

}  // namespace depotsync::mirror
