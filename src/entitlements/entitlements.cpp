/*
 * Converts an order's entitlements between JSON text and the Entitlements struct. Parsing reads
 * the input to its end, decodes the first JSON value through tables that pair a key with the field
 * it fills, and then settles the version. Encoding builds the document by hand in the same key
 * order, so a key added to one direction has to be added to the other as well. Writing to a file
 * encodes first and hands over the finished text.
 */
#include "entitlements/entitlements.h"

#include "cadencedata/cadencedata.h"
#include "jsoncodec/jsoncodec.h"

namespace depotsync::entitlements {
namespace {

namespace jc = jsoncodec;
using jc::DecodeObject;
using jc::Into;
using jc::IntoList;
using jc::OrderedJson;

void DecodeRegistry(const OrderedJson& v, Registry& r) {
  DecodeObject(
      v, "registry",
      {Into("location", r.Location), Into("username", r.Username), Into("password", r.Password)});
}

}  // namespace

Entitlements ParseEntitlements(io::Reader& r) {
  const std::string text = io::ReadAll(r);
  const OrderedJson doc = jc::ParseFirst(text);
  Entitlements e;
  DecodeObject(
      doc, "Entitlements",
      {Into("version", e.Version),
       Into("masterCadence", e.MasterCadence),
       Into("deploymentTypes", e.DeploymentTypes),
       Into("repoRestrictionCode", e.RestrictionCode),
       IntoList<Repo>("repoList", e.RepoList,
                      [](const OrderedJson& v, Repo& repo) {
                        DecodeObject(v, "repoList", {Into("repoPath", repo.RepoPath)});
                      }),
       {"registry", [&e](const OrderedJson& v) { DecodeRegistry(v, e.Registry); }},
       IntoList<Orderable>("orderables", e.OrderablesList, [](const OrderedJson& v, Orderable& o) {
         DecodeObject(v, "orderables", {Into("oc", o.OC), Into("su", o.SU)});
       })});
  // An order without a version is an order of the older kind.
  if (e.Version.empty()) e.Version.push_back('2');
  return e;
}

// Keeps order and duplicates, so element i of the result belongs to RepoList[i].
repositorypath::Slice Entitlements::GetRepositoryList() const {
  repositorypath::Slice out;
  out.reserve(RepoList.size());
  for (const Repo& r : RepoList) out.push_back(repositorypath::New(r.RepoPath));
  return out;
}

// An empty Version is still written, as an empty string, and ParseEntitlements reads it back as
// "2".
std::string Entitlements::Encode() const {
  OrderedJson doc = OrderedJson::object();
  doc["version"] = Version;
  if (!MasterCadence.empty()) doc["masterCadence"] = MasterCadence;
  if (!DeploymentTypes.empty()) doc["deploymentTypes"] = DeploymentTypes;
  if (!RestrictionCode.empty()) doc["repoRestrictionCode"] = RestrictionCode;
  if (!RepoList.empty()) {
    OrderedJson list = OrderedJson::array();
    // The inner braces form a key and its value, so each element is an object with one key, not a
    // bare string.
    for (const Repo& r : RepoList) list.push_back(OrderedJson{{"repoPath", r.RepoPath}});
    doc["repoList"] = std::move(list);
  }
  OrderedJson registry = OrderedJson::object();
  registry["location"] = Registry.Location;
  registry["username"] = Registry.Username;
  registry["password"] = Registry.Password;
  doc["registry"] = std::move(registry);
  if (!OrderablesList.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const Orderable& o : OrderablesList) {
      // Both keys are written even when their strings are empty; the omission of empty members
      // applies to the list as a whole.
      OrderedJson item = OrderedJson::object();
      item["oc"] = o.OC;
      item["su"] = o.SU;
      list.push_back(std::move(item));
    }
    doc["orderables"] = std::move(list);
  }
  return jc::Encode(doc);
}

void Entitlements::WriteEntitlementsFile(const std::string& file_name) const {
  // Encoding ends before the file is touched, so an exception from Encode leaves an earlier file
  // as it was.
  std::string text = Encode();
  text.push_back('\n');
  // The file holds the registry credentials: readable by its owner only.
  cadencedata::WriteOrderFile(text, file_name, 0600);
}

}  // namespace depotsync::entitlements
