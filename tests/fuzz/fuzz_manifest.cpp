// Feeds arbitrary bytes to the image-repository readers: as an image manifest,
// as an image list, and as an image list whose first manifest is then parsed
// from the same bytes by the docker metadata object, walking every package
// made from it. Any input may fail with depotsync::Error; nothing may crash,
// leak or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "errors/error.h"
#include "oci/manifest.h"
#include "repository/docker/docker.h"
#include "repository/docker/imagelist/imagelist.h"

using namespace depotsync;
using namespace depotsync::repository;

namespace {

void manifestSide(std::string_view text) {
  io::StringReader in(text);
  oci::ParseResult r = oci::Parse(in);
  (void)r.manifest.Blobs();
  (void)r.manifest.Equal(r.manifest);
  (void)r.manifest.Hash();
}

void imageListSide(std::string_view text) {
  io::StringReader in(text);
  try {
    for (const auto& image : docker::imagelist::Parse(in).Images) (void)image.Name.size();
  } catch (const Error&) {
  }
}

void repositorySide(std::string_view text) {
  docker::DockerMetadata md;
  try {
    io::StringReader index(text);
    md.Parse(index);
    for (const File& f : md.Paths()) {
      if (!f.Primary) continue;
      io::StringReader manifest(text);
      md.ParsePrimary(f, manifest);
    }
  } catch (const Error&) {
  }
  PackageList pkgs = md.Packages();
  for (std::size_t i = 0; i < pkgs.size(); ++i) {
    (void)pkgs[i]->HashKey();
    (void)pkgs[i]->Less(*pkgs[(i + 1) % pkgs.size()]);
    for (const PackagePtr& blob : pkgs[i]->SubPackages()) {
      (void)blob->Path();
      (void)blob->Hash();
    }
  }
  (void)md.Equal(md);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  manifestSide(text);
  imageListSide(text);
  repositorySide(text);
  return 0;
}
