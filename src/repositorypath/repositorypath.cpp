/*
 * Splits a repository path into its named parts and sorts lists of such paths by their text.
 */
#include "repositorypath/repositorypath.h"

#include <algorithm>

#include "logsetup/log.h"
#include "strutil/strutil.h"

namespace depotsync::repositorypath {
namespace {

const logsetup::Logger kLog("repositorypath");

using strutil::Split;

constexpr std::string_view kMetadataEnding = "zavmd";

}  // namespace

bool isValidLevel(std::string_view word) {
  return word == "snapshot" || word == "milestone" || word == "release" || word == "shipped";
}

// For "prod/release-ga/app-1.0-x64_v_linux_9-fullzavmd" this gives level release, stage ga,
// orderable app, version 1.0, PlatformID x64-v-linux-9, type zavmd and subtype full. Dash fields
// after the fourth are ignored.
RepositoryPath New(std::string_view path) {
  DS_LOG_DEBUG(kLog, "attempting to parse {}", path);
  RepositoryPath rp;
  rp.Path = path;
  rp.Type = "yum";
  const auto segments = Split(path, "/");
  if (segments.size() < 2) return rp;

  std::string_view level;
  std::string_view stage;
  if (const auto words = Split(segments[1], "-"); words.size() >= 2 && isValidLevel(words[0])) {
    level = words[0];
    stage = words[1];
  }
  const auto fields = Split(segments.back(), "-");
  // With fewer than four dash fields only Path and the default type are set. A level already
  // recognised is dropped as well, since it is stored at the end.
  if (fields.size() < 4) return rp;

  rp.Orderable = fields[0];
  rp.Version = fields[1];
  rp.PlatformID = fields[2];
  std::replace(rp.PlatformID.begin(), rp.PlatformID.end(), '_', '-');
  // Splits the original field, because PlatformID has lost its underscores by now.
  const auto platform = Split(fields[2], "_");
  std::string* parts[] = {&rp.Platform.Arch, &rp.Platform.Vendor, &rp.Platform.OS,
                          &rp.Platform.Version};
  for (std::size_t i = 0; i < 4 && i < platform.size(); ++i) *parts[i] = platform[i];

  const std::string_view type = fields[3];
  if (type.ends_with(kMetadataEnding)) {
    rp.Type = kMetadataEnding;
    rp.SubType = type.substr(0, type.size() - kMetadataEnding.size());
  } else {
    rp.Type = type;
  }
  rp.Level = level;
  rp.Stage = stage;
  return rp;
}

void Slice::Sort() {
  std::sort(begin(), end(),
            [](const RepositoryPath& a, const RepositoryPath& b) { return a.Path < b.Path; });
}

}  // namespace depotsync::repositorypath
