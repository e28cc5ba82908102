// The cadence chain of an Orvane 4 order: master-cadence file, the selected
// cadence files, one deployable-unit file per selected cadence. Every fetched
// file is saved below the mirror directory right after it was decoded; a path
// from the service that would leave the mirror directory is refused before
// anything is fetched or written for it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cadencedata/cadencedata.h"
#include "context/context.h"
#include "downloader/downloader.h"
#include "mirror/config.h"

namespace depotsync::mirror {

// The distinct "<name>-<version>" texts of the cadences, sorted byte-wise.
std::vector<std::string> GetCadenceNameVer(const cadencedata::CadSlice& cadences);

// The user's cadence filter, the support rule and the Latest flag; the kept
// cadences sorted. Throws NoCadencesError when none is kept.
cadencedata::CadSlice filterCadenceList(const Mirror& m, const cadencedata::CadSlice& cadences);
// The user's release filter; the kept releases sorted (greatest first). Throws
// NoReleasesError when none is kept.
cadencedata::RelSlice filterReleaseList(const Mirror& m, const cadencedata::RelSlice& releases);

// Each downloads the order files it names, saves them below the mirror and
// parses them (cadencedata::Parse*File): the master cadence, the cadence files
// of the kept cadences, the LOD files of their greatest releases.
cadencedata::MCData fetchMCFile(const context::Context& ctx, const Mirror& m,
                                const downloader::Downloader& d, const std::string& mc_path);
std::vector<cadencedata::CadData> fetchCadFiles(const context::Context& ctx, const Mirror& m,
                                                const downloader::Downloader& d,
                                                const cadencedata::MCData& mc);
std::vector<cadencedata::LODData> fetchLODFiles(const context::Context& ctx, const Mirror& m,
                                                const downloader::Downloader& d,
                                                const std::vector<cadencedata::CadData>& cads);

// The supported cadences of an Orvane 4 order, not filtered by the user's
// settings. InvalidOrvane4CommandError for an order of version "2".
cadencedata::CadSlice GetCadenceList(const context::Context& ctx, const Mirror& m);
// "<name>-<version>" of every selected cadence file -> its release identifiers,
// sorted ascending. InvalidOrvane4CommandError for an order of version "2".
std::map<std::string, std::vector<std::string>> GetCadReleases(const context::Context& ctx,
                                                               const Mirror& m);

}  // namespace depotsync::mirror
