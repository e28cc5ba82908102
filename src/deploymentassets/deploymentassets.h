// The deployment assets of one release: a gzip-compressed tar archive whose
// cadence description "zav-bases/.orchestration/cadence.yaml" names the
// cadence, its version and the release.
#pragma once

#include <string>

#include "errors/error.h"
#include "io/io.h"

namespace depotsync::deploymentassets {

struct CadenceMetadata {
  std::string CreationTimestamp;
  std::string Name;
};

struct CadenceSpec {
  std::string DisplayName;
  std::string Name;     // cadence name
  std::string Release;  // release identifier
  std::string Version;  // cadence version
};

struct Cadence {
  std::string APIVersion;
  std::string Kind;
  CadenceMetadata Metadata;
  CadenceSpec Spec;
};

struct DeploymentAssets {
  CadenceSpec Cadence;
};

// The archive holds no cadence description.
class NoCadenceDataError : public Error {
 public:
  NoCadenceDataError()
      : Error(
            "no cadence data found, cadence data was added to the deployment assets starting with "
            "stable-2021.1.2, please specify the cadence information using the --cadence and "
            "--release flags") {}
};
inline const NoCadenceDataError ErrNoCadenceData;

// The member holding the cadence description, matched exactly.
inline constexpr const char* kCadenceMember = "zav-bases/.orchestration/cadence.yaml";

// Reads the whole archive; the last description in it wins. Throws PathError
// when the file cannot be opened, Error with the decompressor's, archive
// reader's or YAML decoder's text, or NoCadenceDataError.
DeploymentAssets New(const std::string& archive_path);

// Decodes the first YAML document of the stream. Keys match exactly; unknown
// keys are ignored; scalars are taken as written (version 2024.10 stays
// "2024.10").
Cadence ParseCadenceData(io::Reader& reader);

}  // namespace depotsync::deploymentassets
