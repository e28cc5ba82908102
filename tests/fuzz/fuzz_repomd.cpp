// Feeds arbitrary bytes to the yum readers: as repomd.xml, as the XML inside a
// gzip-compressed primary file, and as a raw (possibly not gzip) primary file;
// then walks everything derived from them (file records, package operations,
// version completion and ordering, dependency lists). Any input may fail with
// depotsync::Error; nothing may crash, leak or hang.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "repomd/primary.h"
#include "repomd/repomd.h"
#include "repository/yum/yum.h"

using namespace depotsync;
using namespace depotsync::repository;

namespace {

std::string gzip(std::string_view text) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void repomdSide(std::string_view text) {
  yum::yumMetadata md;
  io::StringReader in(text);
  try {
    md.Parse(in);
    md.Equal(md);
    for (const File& f : md.Paths()) (void)f.Path.size();
  } catch (const Error&) {
  }
}

void primarySide(const std::string& stream) {
  yum::yumMetadata md;
  io::StringReader in(stream);
  try {
    md.ParsePrimary(File{}, in);
  } catch (const Error&) {
    return;
  }
  PackageList pkgs = md.Packages();
  for (std::size_t i = 0; i < pkgs.size(); ++i) {
    const auto& p = dynamic_cast<const yum::yumPackage&>(*pkgs[i]);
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
    case 1:
      primarySide(gzip(text));
      break;
    default:
      primarySide(std::string(text));
  }
  return 0;
}
