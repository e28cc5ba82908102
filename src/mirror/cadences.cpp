#include "mirror/cadences.h"

#include <algorithm>
#include <exception>
#include <set>

#include "logsetup/log.h"
#include "mirror/entitlements_ops.h"
#include "mirror/listing_errors.h"

namespace depotsync::mirror {
namespace {

const logsetup::Logger logger("depotsync.mirror");

using cadencedata::CadData;
using cadencedata::Cadence;
using cadencedata::CadSlice;
using cadencedata::LODData;
using cadencedata::RelSlice;

// Steps shared by the two cadence listings: the entitlements, refused for an
// order of version "2", then the master-cadence file.
cadencedata::MCData fetchMasterCadence(const context::Context& ctx, const Mirror& m,
                                       const downloader::Downloader& d) {
  const entitlements::Entitlements e = parseEntitlementsFile(ctx, m, d);
  if (e.Version == "2") throw InvalidOrvane4CommandError();
  return fetchMCFile(ctx, m, d, e.MasterCadence);
}

}  // namespace

std::vector<std::string> GetCadenceNameVer(const CadSlice& cadences) {
  std::set<std::string> names;
  for (const Cadence& c : cadences) names.insert(c.Name + "-" + c.Version);
  return {names.begin(), names.end()};
}

CadSlice filterCadenceList(const Mirror& m, const CadSlice& cadences) {
  const auto& filter = m.cfg->CadenceFilter;
  const bool chosen = filter && !filter->IsZero();
  CadSlice kept;
  for (const Cadence& c : cadences) {
    if (filter && !cadencedata::MatchCadenceNameVersion(filter, c)) {
      DS_LOG_DEBUG(logger, "skipping {}-{} due to cadence filter", c.Name, c.Version);
      continue;
    }
    // A cadence the user named explicitly is taken even when unsupported.
    if (chosen || c.IsSupported()) {
      kept.push_back(c);
      continue;
    }
    DS_LOG_DEBUG(logger,
                 "skipping {}-{} because it is unsupported and no other cadence filters were "
                 "provided",
                 c.Name, c.Version);
  }
  kept.Sort();
  if (kept.empty()) {
    throw NoCadencesError(kNoCadencesMsg,
                          chosen ? GetCadenceNameVer(cadences) : std::vector<std::string>{});
  }
  if (m.cfg->Latest) return CadSlice{kept.Latest()};
  return kept;
}

RelSlice filterReleaseList(const Mirror& m, const RelSlice& releases) {
  const auto& filter = m.cfg->ReleaseFilter;
  RelSlice kept;
  for (const auto& r : releases) {
    if (filter && !cadencedata::MatchCadenceRelease(filter, r)) {
      DS_LOG_DEBUG(logger, "skipping {} due to release filter", r.Release);
      continue;
    }
    kept.push_back(r);
  }
  kept.Sort();
  if (kept.empty()) throw NoReleasesError(kNoReleasesMsg);
  return kept;
}

cadencedata::MCData fetchMCFile(const context::Context& ctx, const Mirror& m,
                                const downloader::Downloader& d, const std::string& mc_path) {
  DS_LOG_DEBUG(logger, "downloading mc: {}", mc_path);
  const std::string target = orderFilePath(*m.cfg, mc_path);
  const std::string body = fetchOrderFile(ctx, d, mc_path);
  cadencedata::MCData mc = cadencedata::ParseMCFile(body);
  cadencedata::WriteCadenceFile(body, target);
  return mc;
}

std::vector<CadData> fetchCadFiles(const context::Context& ctx, const Mirror& m,
                                   const downloader::Downloader& d, const cadencedata::MCData& mc) {
  const CadSlice selected = filterCadenceList(m, mc.CadenceList);
  std::vector<std::string> paths;
  std::vector<std::string> targets;
  // A path refused ends the step after the files of the cadences before it,
  // as one at a time would.
  std::exception_ptr refused;
  for (const Cadence& c : selected) {
    if (!c.IsSupported()) {
      DS_LOG_WARNING(logger, "downloading unsupported cadence {}-{}", c.Name, c.Version);
    }
    DS_LOG_DEBUG(logger, "downloading cad: {}", c.Releases);
    try {
      targets.push_back(orderFilePath(*m.cfg, c.Releases));
    } catch (...) {
      refused = std::current_exception();
      break;
    }
    paths.push_back(c.Releases);
  }
  // Side by side; then parsed and saved in cadence order, as one at a time would.
  const std::vector<OrderFile> bodies = fetchOrderFiles(ctx, d, paths);
  std::vector<CadData> out;
  out.reserve(selected.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const std::string& body = bodyOf(bodies[i]);
    out.push_back(cadencedata::ParseCadFile(body));
    cadencedata::WriteCadenceFile(body, targets[i]);
  }
  if (refused) std::rethrow_exception(refused);
  return out;
}

std::vector<LODData> fetchLODFiles(const context::Context& ctx, const Mirror& m,
                                   const downloader::Downloader& d,
                                   const std::vector<CadData>& cads) {
  std::vector<std::string> paths;
  std::vector<std::string> targets;
  // A cadence without a release to take, or a path refused, ends the step
  // after the files of the cadences before it, as one at a time would.
  std::exception_ptr no_release;
  for (const CadData& cad : cads) {
    try {
      // Only the greatest release identifier of each cadence is used.
      const auto release = filterReleaseList(m, cad.GetReleaseList()).front();
      DS_LOG_DEBUG(logger, "downloading lod: {}", release.DUList);
      targets.push_back(orderFilePath(*m.cfg, release.DUList));
      paths.push_back(release.DUList);
    } catch (...) {
      no_release = std::current_exception();
      break;
    }
  }
  const std::vector<OrderFile> bodies = fetchOrderFiles(ctx, d, paths);
  std::vector<LODData> out;
  out.reserve(bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const std::string& body = bodyOf(bodies[i]);
    out.push_back(cadencedata::ParseLODFile(body));
    if (m.cfg->FlattenDirectoryStructure) {
      cadencedata::WriteCadenceFile(cadencedata::RewriteLODDUUnitPath(body), targets[i]);
    } else {
      cadencedata::WriteCadenceFile(body, targets[i]);
    }
  }
  if (no_release) std::rethrow_exception(no_release);
  return out;
}

CadSlice GetCadenceList(const context::Context& ctx, const Mirror& m) {
  const downloader::Downloader& d = runDownloader(*m.cfg);
  return fetchMasterCadence(ctx, m, d).GetSupportedCadenceList();
}

std::map<std::string, std::vector<std::string>> GetCadReleases(const context::Context& ctx,
                                                               const Mirror& m) {
  const downloader::Downloader& d = runDownloader(*m.cfg);
  const cadencedata::MCData mc = fetchMasterCadence(ctx, m, d);
  std::map<std::string, std::vector<std::string>> out;
  for (const CadData& cad : fetchCadFiles(ctx, m, d, mc)) {
    std::vector<std::string> ids;
    ids.reserve(cad.Releases.size());
    for (const auto& r : cad.Releases) ids.push_back(r.Release);
    std::sort(ids.begin(), ids.end());
    // A later cadence file with the same name and version replaces the earlier one.
    out[cad.Name + "-" + cad.Version] = std::move(ids);
  }
  return out;
}

}  // namespace depotsync::mirror
