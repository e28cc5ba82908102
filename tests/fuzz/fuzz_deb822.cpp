// Feeds arbitrary bytes to the deb822 paragraph parser as a Release file and as
// a Packages file, then walks everything derived from them (digest lines,
// paths, package operations, version ordering). Any input may fail with
// depotsync::Error; nothing may crash, leak or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "errors/error.h"
#include "repository/apt/apt.h"
#include "repository/apt/debver.h"
#include "repository/safe_path.h"

using namespace depotsync;
using namespace depotsync::repository;

namespace {

void releaseSide(std::string_view text) {
  auto md = apt::NewMetadata();
  io::StringReader in(text);
  try {
    md->Parse(in);
    for (const File& f : md->Paths()) {
      try {
        SafeRelativePath(f.Path);
      } catch (const UnsafePathError&) {
      }
    }
    md->Equal(*md);
  } catch (const Error&) {
  }
}

void packagesSide(std::string_view text) {
  auto md = apt::NewMetadata();
  io::StringReader in(text);
  File file;
  file.Path = "dists/stable/main/binary-amd64/Packages";
  try {
    md->ParsePrimary(file, in);
  } catch (const Error&) {
  }
  PackageList packages = md->Packages();
  for (const PackagePtr& p : packages) {
    (void)p->Hash();
    (void)p->Path();
    (void)p->HashKey();
  }
  (void)Latest(packages);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  releaseSide(text);
  packagesSide(text);
  std::size_t half = size / 2;
  (void)apt::DebVerCmp(text.substr(0, half), text.substr(half));
  return 0;
}
