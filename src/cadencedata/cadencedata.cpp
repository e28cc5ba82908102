/*
 * Turns the JSON bytes of the three cadence files into structs, picks and orders the entries they
 * list, and writes such files to disk. Each parser first reads all its bytes into an ordered JSON
 * value, then gives DecodeObject a table that binds keys to fields, with the Decode helpers
 * handling list entries and nested objects. The matchers then test decoded entries against the
 * user's optional filters.
 */
#include "cadencedata/cadencedata.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "errors/error.h"
#include "fsutils/fsutils.h"
#include "jsoncodec/jsoncodec.h"
#include "logsetup/log.h"
#include "rpmver/rpmver.h"
#include "transaction/atomic/file.h"

namespace depotsync::cadencedata {
namespace {

const logsetup::Logger logger("cadencedata");

using jsoncodec::DecodeObject;
using jsoncodec::Into;
using jsoncodec::IntoList;
using jsoncodec::OrderedJson;

// Names are compared as text and versions only within one name. The RPM comparison puts 4.9 before
// 4.10, which a text comparison would reverse.
bool CadenceLess(const Cadence& a, const Cadence& b) {
  if (a.Name == b.Name) return rpmver::Vercmp(a.Version, b.Version) < 0;
  return a.Name < b.Name;
}

void DecodeCadence(const OrderedJson& v, Cadence& c) {
  DecodeObject(v, "cadences",
               {Into("name", c.Name), Into("version", c.Version), Into("releases", c.Releases),
                Into("supportLevel", c.SupportLevel), Into("visibility", c.Visibility)});
}

// Serves both the entries of "releases" and the single "latest" object of a cadence file, so the
// two accept the same keys.
void DecodeDUList(const OrderedJson& v, struct DUList& d) {
  DecodeObject(v, "release", {Into("duList", d.DUList), Into("release", d.Release)});
}

void DecodeUnit(const OrderedJson& v, DeployableUnits& u) {
  DecodeObject(
      v, "deployableUnits",
      {Into("unitName", u.UnitName), Into("unitPath", u.UnitPath), Into("unitRef", u.UnitRef),
       Into("unitTag", u.UnitTag), Into("unitType", u.UnitType)});
}

}  // namespace

bool CadSlice::Less(std::size_t i, std::size_t j) const {
  return CadenceLess((*this)[i], (*this)[j]);
}

// A merge sort: it stays within bounds even when versions break the strict weak
// order that std::sort relies on.
void CadSlice::Sort() { std::stable_sort(begin(), end(), CadenceLess); }

// The comparison is ">" on text, so the greatest string comes first; releases with equal text keep
// their order from the file.
void RelSlice::Sort() {
  std::stable_sort(begin(), end(), [](const struct DUList& a, const struct DUList& b) {
    return a.Release > b.Release;
  });
}

// Sorts a copy, so the caller's list keeps its own order.
Cadence CadSlice::Latest() const {
  CadSlice sorted = *this;
  sorted.Sort();
  // Searching forward through ascending versions gives the lowest one: with fast 4.1 and fast 4.2
  // the result is 4.1.
  auto fast =
      std::find_if(sorted.begin(), sorted.end(), [](const Cadence& c) { return c.Name == "fast"; });
  if (fast != sorted.end()) return *fast;
  // Searching backward gives the highest version: with stable 4.1 and 4.2, and no fast cadence,
  // the result is 4.2.
  auto stable = std::find_if(sorted.rbegin(), sorted.rend(),
                             [](const Cadence& c) { return c.Name == "stable"; });
  if (stable != sorted.rend()) return *stable;
  return sorted.back();
}

CadSlice MCData::GetSupportedCadenceList() const {
  CadSlice out;
  for (const Cadence& c : CadenceList) {
    // The test is exact, so an empty level or one in lower case is dropped as well.
    if (c.IsSupported()) {
      out.push_back(c);
    } else {
      DS_LOG_DEBUG(logger, "skipping unsupported cadence {}-{}", c.Name, c.Version);
    }
  }
  return out;
}

repositorypath::Slice LODData::GetRepositoryList() const {
  repositorypath::Slice out;
  out.reserve(DU.size());
  // One path per unit at the same index, so entry i of the result belongs to DU[i].
  for (const DeployableUnits& u : DU) out.push_back(repositorypath::New(u.UnitRef));
  return out;
}

MCData ParseMCFile(std::string_view bytes) {
  const OrderedJson doc = jsoncodec::ParseWhole(bytes);
  MCData mc;
  DecodeObject(doc, "MCData",
               {Into("cadenceRepo", mc.CadenceRepo),
                IntoList<Cadence>("cadences", mc.CadenceList, DecodeCadence), Into("name", mc.Name),
                Into("release", mc.Release)});
  return mc;
}

CadData ParseCadFile(std::string_view bytes) {
  const OrderedJson doc = jsoncodec::ParseWhole(bytes);
  CadData cad;
  DecodeObject(doc, "CadData",
               {{"latest", [&](const OrderedJson& v) { DecodeDUList(v, cad.Latest); }},
                Into("name", cad.Name),
                IntoList<struct DUList>("releases", cad.Releases, DecodeDUList),
                Into("version", cad.Version)});
  return cad;
}

LODData ParseLODFile(std::string_view bytes) {
  const OrderedJson doc = jsoncodec::ParseWhole(bytes);
  LODData lod;
  DecodeObject(doc, "LODData",
               {Into("name", lod.Name), Into("version", lod.Version), Into("release", lod.Release),
                IntoList<DeployableUnits>("deployableUnits", lod.DU, DecodeUnit)});
  return lod;
}

bool MatchCadenceNameVersion(const std::optional<Filter>& filter, const Cadence& cadence) {
  // The short-circuit keeps an absent filter from being dereferenced.
  return !filter || filter->MatchNameVersion(cadence.Name, cadence.Version);
}

bool MatchCadenceRelease(const std::optional<Filter>& filter, const struct DUList& release) {
  return MatchString(filter, release.Release);
}

void WriteOrderFile(std::string_view bytes, const std::string& file_name, mode_t mode) {
  // Only a name with a directory part needs one made: "a/b/c.json" creates "a/b", while "c.json"
  // (no slash) and "/c.json" (slash at 0) create nothing.
  if (const auto slash = file_name.rfind('/'); slash != std::string::npos && slash > 0) {
    fsutils::MakeDirs(file_name.substr(0, slash));
  }
  auto file = transaction::atomic::Open(file_name);
  // Mode and bytes go in before Commit puts the file in place; if either step throws, Commit is
  // not reached.
  file->Chperms(mode);
  file->Write(bytes.data(), bytes.size());
  file->Commit();
}

void WriteCadenceFile(std::string_view bytes, const std::string& file_name) {
  WriteOrderFile(bytes, file_name, 0644);
}

}  // namespace depotsync::cadencedata
