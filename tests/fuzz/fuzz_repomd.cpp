// Feeds arbitrary bytes to the yum readers: as repomd.xml, as the XML inside a
// gzip-compressed primary file, and as a raw primary file (any compression by
// its magic bytes, or none);
// then walks everything derived from them (file records, package operations,
// version completion and ordering, dependency lists). Any input may fail with
// depotsync::Error; nothing may crash, leak or hang. A primary file parsed in
// small pieces on several threads must give exactly what one parse in
// sequence gives: the same packages or the same error.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "repomd/primary.h"
#include "repomd/repomd.h"
#include "repository/yum/yum.h"
#include "support/gzip.h"
#include "support/primary_dump.h"

using namespace depotsync;
using namespace depotsync::repository;

namespace {

void repomdSide(std::string_view text) {
  yum::YumMetadata md;
  io::StringReader in(text);
  try {
    md.Parse(in);
    md.Equal(md);
    for (const File& f : md.Paths()) (void)f.Path.size();
  } catch (const Error&) {
  }
}

std::string outcome(const std::string& stream, const repomd::PieceOptions& options) {
  io::StringReader in(stream);
  try {
    return testsupport::DumpPrimary(repomd::ParsePrimary(in, options));
  } catch (const Error& e) {
    return std::string("error: ") + e.what();
  }
}

void piecesSide(const std::string& stream, std::size_t piece) {
  if (outcome(stream, repomd::PieceOptions{1}) != outcome(stream, repomd::PieceOptions{2, piece})) {
    std::abort();
  }
}

void primarySide(const std::string& stream) {
  yum::YumMetadata md;
  io::StringReader in(stream);
  try {
    md.ParsePrimary(File{}, in);
  } catch (const Error&) {
    return;
  }
  PackageList pkgs = md.Packages();
  for (std::size_t i = 0; i < pkgs.size(); ++i) {
    const auto& p = dynamic_cast<const yum::YumPackage&>(*pkgs[i]);
    (void)p.Name();
    (void)p.Path();
    (void)p.Hash();
    (void)p.HashKey();
    (void)p.nevra().String();
    (void)p.Less(*pkgs[(i + 1) % pkgs.size()]);
  }
  io::StringReader again(stream);
  repomd::Primary primary = repomd::ParsePrimary(again);
  for (const repomd::Package& p : primary.Packages()) {
    (void)primary.Requires(p);
    (void)primary.Provides(p);
    (void)p.Summary();
    (void)p.Type();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      repomdSide(text);
      break;
    case 1: {
      std::string stream = testsupport::Gzip(text, 1);
      primarySide(stream);
      piecesSide(stream, 1 + data[0] / 3 % 64);
      break;
    }
    default:
      primarySide(std::string(text));
  }
  return 0;
}
