// The deployment-data archive of an order: a ZIP holding the client
// certificate with its key, the maker's CA certificate, the order file
// "order.oom" and the container-signing public key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace depotsync::deploymentdata {

struct MetaRepo {
  std::string URL;
  std::string Rpm;
  std::vector<std::string> Orderables;
};

// The order's container registry.
struct ArtifactRepository {
  std::string Location;
  std::string Username;
  std::string Token;
};

struct OrderOOM {
  std::string OomFormatVersion;
  deploymentdata::MetaRepo MetaRepo;
  deploymentdata::ArtifactRepository ArtifactRepository;
};

struct DeploymentData {
  deploymentdata::OrderOOM OrderOOM;
  std::string CACert;                     // PEM
  std::string ClientCert;                 // PEM: certificate and private key
  std::string ContainerSigningPublicKey;  // PEM public key
};

// Reads the archive at `archive_path`. Members are recognised by the end of
// their names; a later member replaces an earlier one, and order files are
// merged key by key. Missing members leave their fields empty. Errors of the
// file system (PathError), the archive reader or the JSON decoder are thrown
// with their own text.
DeploymentData New(const std::string& archive_path);

// Decodes an order file into `order`: keys present overwrite, absent keys keep
// their values. Keys match exactly, else without regard to letter case;
// unknown keys are ignored.
void DecodeOrderOOM(std::string_view json_text, OrderOOM& order);

}  // namespace depotsync::deploymentdata
