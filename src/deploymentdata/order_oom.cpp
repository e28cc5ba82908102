// The order file is decoded into the record it merges into: keys absent from a
// second order file keep the values of the first.
#include "deploymentdata/deploymentdata.h"
#include "jsoncodec/jsoncodec.h"

namespace depotsync::deploymentdata {

void DecodeOrderOOM(std::string_view json_text, OrderOOM& order) {
  using jsoncodec::DecodeObject;
  using jsoncodec::Into;
  using jsoncodec::OrderedJson;
  MetaRepo& meta = order.MetaRepo;
  ArtifactRepository& artifacts = order.ArtifactRepository;
  DecodeObject(
      jsoncodec::ParseWhole(json_text), "order file",
      {Into("oomFormatVersion", order.OomFormatVersion),
       {"metaRepo",
        [&meta](const OrderedJson& v) {
          DecodeObject(
              v, "metaRepo",
              {Into("url", meta.URL), Into("rpm", meta.Rpm), Into("orderables", meta.Orderables)});
        }},
       {"artifactRepository", [&artifacts](const OrderedJson& v) {
          DecodeObject(v, "artifactRepository",
                       {Into("location", artifacts.Location), Into("username", artifacts.Username),
                        Into("token", artifacts.Token)});
        }}});
}

}  // namespace depotsync::deploymentdata
