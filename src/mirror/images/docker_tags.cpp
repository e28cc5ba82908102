// The order's image references (one per image and version tag, the newest only
// when asked) and the locations the image operations work on.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "logsetup/log.h"
#include "mirror/images/images.h"
#include "rpmver/rpmver.h"

namespace depotsync::mirror {

const Error ErrNoMatchingImages("no matching images found");

namespace {

const logsetup::Logger logger("depotsync.mirror");

using registry::location::Location;

constexpr std::string_view kLatestTag = "latest";

// Advances `pos` over one or more ASCII digits; false when there is none.
bool skipDigits(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  return pos > start;
}

bool skipChar(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// The version and release of a tag that matches ^([0-9]+\.[0-9]+\.[0-9]+)-([0-9]+\.[0-9]+)$
// as a whole. Scanned by hand: tags come from the order, and a backtracking
// regular-expression engine recurses once per character of a long one.
std::optional<std::pair<std::string, std::string>> splitVersionTag(std::string_view tag) {
  std::size_t pos = 0;
  const bool version = skipDigits(tag, pos) && skipChar(tag, pos, '.') && skipDigits(tag, pos) &&
                       skipChar(tag, pos, '.') && skipDigits(tag, pos);
  const std::size_t dash = pos;
  const bool release = version && skipChar(tag, pos, '-') && skipDigits(tag, pos) &&
                       skipChar(tag, pos, '.') && skipDigits(tag, pos);
  if (!release || pos != tag.size()) return std::nullopt;
  return std::pair{std::string(tag.substr(0, dash)), std::string(tag.substr(dash + 1))};
}

// The references of one image ("host/base/name" in `image`): its version tags
// ascending (only the highest with `latest_only`), then "latest" when the image
// has it. An image without a version tag has none, even with "latest".
void addImageReferences(const std::string& image, const std::vector<std::string>& tags,
                        bool latest_only, std::vector<std::string>& out) {
  rpmver::NEVRASlice versions;
  bool has_latest = false;
  for (const std::string& tag : tags) {
    DS_LOG_DEBUG(logger, "tag: {}", tag);
    if (tag == kLatestTag) {
      has_latest = true;
      continue;
    }
    const auto parts = splitVersionTag(tag);
    DS_LOG_DEBUG(logger, "{}",
                 parts ? fmt::format("[[{} {} {}]]", tag, parts->first, parts->second) : "[]");
    if (!parts) {
      DS_LOG_DEBUG(logger, "Skipping docker tag {}", tag);
      continue;
    }
    rpmver::NEVRA record;
    record.Version = parts->first;
    record.Release = parts->second;
    versions.push_back(std::move(record));
  }
  if (versions.empty()) return;
  versions.Sort();
  const auto reference = [&image](const rpmver::NEVRA& v) {
    return image + ":" + v.Version + "-" + v.Release;
  };
  if (latest_only) {
    out.push_back(reference(versions.back()));
    return;
  }
  for (const rpmver::NEVRA& v : versions) out.push_back(reference(v));
  if (has_latest) out.push_back(image + ":" + std::string(kLatestTag));
}

// A location with the text that decides between namespaces holding the same
// name and tag.
struct Candidate {
  Location loc;
  std::string text;
};

bool sameLocation(const Candidate& a, const Candidate& b) { return a.text == b.text; }

}  // namespace

std::vector<std::string> ListDockerTags(const context::Context& ctx, const Mirror& m) {
  const HostRepoImgs found = m.cfg->PushOnly ? getLocalImages(m) : getRemoteImages(ctx, m);
  std::vector<std::string> out;
  for (const auto& [base, images] : found.repoImgs) {
    for (const auto& [name, tags] : images) {
      addImageReferences(fmt::format("{}/{}/{}", found.hostname, base, name), tags, m.cfg->Latest,
                         out);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Location> getImageLocations(const context::Context& ctx, const Mirror& m,
                                        const std::vector<std::string>& references,
                                        const std::vector<std::string>& names) {
  const std::vector<std::string> refs = references.empty() ? ListDockerTags(ctx, m) : references;
  std::vector<Candidate> candidates;
  candidates.reserve(refs.size());
  for (const std::string& ref : refs) {
    Location loc = registry::location::ParseLocation(ref);
    std::string text = loc.String();
    candidates.push_back({std::move(loc), std::move(text)});
  }
  // Name, then tag, then the whole text, so that every run sees the same order.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.loc.Name, a.loc.Tag, a.text) < std::tie(b.loc.Name, b.loc.Tag, b.text);
  });
  if (!names.empty()) {
    std::erase_if(candidates, [&names](const Candidate& c) {
      return std::find(names.begin(), names.end(), c.loc.Name) == names.end();
    });
    if (candidates.empty()) throw ErrNoMatchingImages;
  }
  // Only a reference listed twice goes: images of one name and tag in several
  // namespaces are different images with places of their own in the cache and
  // the destination. Where they would land on one destination location, the
  // mirroring run chooses between them.
  candidates.erase(std::unique(candidates.begin(), candidates.end(), sameLocation),
                   candidates.end());
  std::vector<Location> out;
  out.reserve(candidates.size());
  for (Candidate& c : candidates) out.push_back(std::move(c.loc));
  DS_LOG_DEBUG(logger, "found {} images to attempt to mirror", out.size());
  return out;
}

}  // namespace depotsync::mirror
