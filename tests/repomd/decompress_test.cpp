// Every compression of yum metadata through the one decompressor: chosen by
// the magic bytes, the name only a hint; members, frames and streams
// concatenated; cut, damaged and trailing bytes refused by name; windows
// beyond the bound refused before they are allocated.
#include "repomd/decompress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "bounds/bounds.h"
#include "errors/error.h"
#include "support/compress.h"

namespace depotsync::repomd {
namespace {

using testsupport::Compress;

const Compression kFormats[] = {Compression::kGzip, Compression::kZstd, Compression::kXz,
                                Compression::kBzip2};

// The whole decompressed text, read in small and odd-sized steps.
std::string inflate(const std::string& data, std::string_view path = {}) {
  io::StringReader in(data);
  std::unique_ptr<io::Reader> out = Decompress(in, path);
  std::string text;
  char buf[777];
  for (std::size_t n; (n = out->Read(buf, sizeof buf)) > 0;) text.append(buf, n);
  return text;
}

std::string failure(const std::string& data, std::string_view path = {}) {
  try {
    inflate(data, path);
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

std::string text(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; out.size() < n; ++i)
    out += "<package>" + std::to_string(i * 7919) + "</package>\n";
  out.resize(n);
  return out;
}

TEST(Decompress, EveryFormatByItsMagicBytesWhateverTheName) {
  const std::string doc = text(300000);
  for (Compression c : kFormats) {
    SCOPED_TRACE(CompressionName(c));
    std::string packed = Compress(doc, c);
    EXPECT_EQ(CompressionByMagic(packed), c);
    // The suffix is only a hint: a wrong or missing one changes nothing.
    for (std::string_view path : {"", "repodata/x-primary.xml.gz", "repodata/x-primary.xml.zst",
                                  "repodata/x-primary.xml", "primary"}) {
      EXPECT_EQ(inflate(packed, path), doc) << path;
    }
    // Members (frames, streams) written one after the other are one stream.
    std::string two = Compress(doc.substr(0, 1000), c) + Compress(doc.substr(1000), c);
    EXPECT_EQ(inflate(two), doc);
    // An empty member is a member too.
    EXPECT_EQ(inflate(Compress("", c) + packed), doc);
  }
  // xz's stream padding between and after streams.
  std::string padded = Compress("ab", Compression::kXz) + std::string(4, '\0') +
                       Compress("cd", Compression::kXz) + std::string(8, '\0');
  EXPECT_EQ(inflate(padded), "abcd");
  // A zstd skippable frame before the data.
  std::string skippable("\x50\x2a\x4d\x18\x03\x00\x00\x00xyz", 11);
  EXPECT_EQ(CompressionByMagic(skippable), Compression::kZstd);
  EXPECT_EQ(inflate(skippable + Compress("ef", Compression::kZstd)), "ef");
}

TEST(Decompress, NoCompressionIsReadOnlyWhenTheNameSaysXML) {
  const std::string doc = "<?xml version=\"1.0\"?><metadata packages=\"0\"/>";
  EXPECT_EQ(inflate(doc, "repodata/abc-updateinfo.xml"), doc);
  EXPECT_EQ(inflate("<a/>", "a.xml"), "<a/>");  // shorter than the magic bytes
  EXPECT_EQ(inflate("", "a.xml"), "");
  // Otherwise the format the suffix suggests is missing its header.
  const struct {
    std::string data;
    std::string path;
    std::string error;
  } cases[] = {
      {doc, "", "gzip: invalid header"},
      {"", "", "gzip: invalid header"},
      {doc, "repodata/p.xml.gz", "gzip: invalid header"},
      {doc, "repodata/p.xml.zst", "zstd: invalid header"},
      {doc, "repodata/p.xml.xz", "xz: invalid header"},
      {doc, "repodata/p.xml.bz2", "bzip2: invalid header"},
      {doc, "repodata/p.xml.lz4", "gzip: invalid header"},
      {"BZh0" + doc, "", "gzip: invalid header"},  // no block size: not bzip2
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.data, c.path), c.error) << c.path;
}

TEST(Decompress, CutDamagedAndTrailingBytesFailByName) {
  const std::string doc = text(200000);
  for (Compression c : kFormats) {
    SCOPED_TRACE(CompressionName(c));
    const std::string name(CompressionName(c));
    std::string packed = Compress(doc, c);
    EXPECT_EQ(failure(packed.substr(0, packed.size() / 2)), "unexpected EOF");
    EXPECT_EQ(failure(packed.substr(0, packed.size() - 1)), "unexpected EOF");
    EXPECT_EQ(failure(packed.substr(0, kMagicBytes)), "unexpected EOF");
    // Something after a whole member that starts no other.
    EXPECT_EQ(failure(packed + "garbage!"), name + ": invalid header");
    // Damage in the middle: refused, by the data or by the checksum.
    std::string damaged = packed;
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
    EXPECT_NE(failure(damaged), "no error");
  }
  // Each format's own check of the content.
  std::string gz = Compress(doc, Compression::kGzip);
  gz[gz.size() - 6] ^= 1;  // the CRC-32 of the trailer
  EXPECT_EQ(failure(gz), "gzip: invalid checksum");
  std::string zst = Compress(doc, Compression::kZstd);
  zst[zst.size() - 1] ^= 1;  // the content checksum at the end of the frame
  EXPECT_EQ(failure(zst), "zstd: invalid checksum");
}

// An xz stream whose one block header asks for a dictionary of 2^`log` bytes:
// the LZMA2 property byte rewritten and the header's CRC-32 made anew.
std::string xzWithDictionary(int log) {
  std::string xz = Compress("<metadata/>", Compression::kXz);
  const std::size_t header = 12;  // the stream header; the block header follows
  const std::size_t size = (std::size_t{static_cast<unsigned char>(xz[header])} + 1) * 4;
  EXPECT_EQ(xz[header + 2], '\x21');                   // the LZMA2 filter
  xz[header + 4] = static_cast<char>((log - 12) * 2);  // 2^log = 2 << (b / 2 + 11)
  uLong crc =
      crc32(0, reinterpret_cast<const Bytef*>(xz.data() + header), static_cast<uInt>(size - 4));
  for (int i = 0; i < 4; ++i) xz[header + size - 4 + i] = static_cast<char>(crc >> (8 * i));
  return xz;
}

TEST(Decompress, WindowsBeyondTheBoundAreRefused) {
  const std::string doc = text(100000);
  // The strongest settings of the tools stay within the bound.
  EXPECT_EQ(inflate(Compress(doc, Compression::kZstd, {.level = 19, .zstd_window_log = 27})), doc);
  EXPECT_EQ(inflate(Compress(doc, Compression::kXz, {.level = 9})), doc);
  EXPECT_EQ(inflate(xzWithDictionary(26)), "<metadata/>");
  const struct {
    const char* name;
    std::string data;
    std::string error;
  } cases[] = {
      {"a zstd window of 256 MiB", Compress(doc, Compression::kZstd, {.zstd_window_log = 28}),
       "window of the zstd stream exceeds the limit of 128 MiB"},
      {"an xz dictionary of 1 GiB", xzWithDictionary(30),
       "memory of the xz decoder exceeds the limit of 128 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io::StringReader in(c.data);
    std::unique_ptr<io::Reader> out = Decompress(in);
    char buf[4096];
    try {
      while (out->Read(buf, sizeof buf) > 0) {
      }
      ADD_FAILURE() << "no error";
    } catch (const bounds::LimitError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
      EXPECT_EQ(e.Limit(), kMaxWindowBytes);
    }
  }
}

}  // namespace
}  // namespace depotsync::repomd
