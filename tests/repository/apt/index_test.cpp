// Compressed Packages indexes, compressions of one index as alternatives, and
// the by-hash names of a Release that announces them.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <lzma.h>

#include <functional>
#include <stdexcept>

#include "errors/error.h"
#include "repomd/decompress.h"
#include "repository/apt/apt.h"
#include "support/error_text.h"
#include "support/gzip.h"

namespace depotsync::repository::apt {
namespace {

// Two paragraphs, so a parsed index must give two packages. The second has neither Size nor SHA256
// and ends with the text instead of an empty line.
const std::string kPackages =
    "Package: hello\nVersion: 1.0\nArchitecture: amd64\nFilename: pool/h/hello_1.0_amd64.deb\n"
    "Size: 10\nSHA256: " +
    std::string(64, 'a') + "\n\nPackage: tool\nVersion: 2\nFilename: pool/t/tool_2_all.deb\n";

std::string xz(const std::string& text) {
  // The bound is the largest size the encoder can need for this input, so one call is enough. The
  // real size arrives in pos, and the buffer is cut to it afterwards.
  std::string out(lzma_stream_buffer_bound(text.size()), '\0');
  std::size_t pos = 0;
  if (lzma_easy_buffer_encode(
          6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(text.data()),
          text.size(), reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK) {
    throw std::runtime_error("xz");
  }
  out.resize(pos);
  return out;
}

// Plain bytes pass through unchanged and compressed ones come out decoded, so one helper serves
// every format. The source reader must stay alive until ReadAll has finished.
std::string readAll(const std::string& bytes) {
  io::StringReader in(bytes);
  return io::ReadAll(*repomd::DecompressIfCompressed(in));
}

// The leading space makes this a continuation line of the digest list above it. The size is
// right-aligned in 16 columns.
std::string hashLine(const std::string& hex, int size, const std::string& path) {
  return fmt::format(" {} {:>16} {}\n", hex, size, path);
}

TEST(PackagesIndex, ReadsEachFormatByItsMagicBytes) {
  const std::string big(300000, 'x');  // more than one buffer of input and output
  struct Case {
    std::string name, bytes, text;
  };
  // Concatenated xz streams decode to the joined text, so a reader that stopped after the first
  // would lose big. Empty input is empty text, not an error.
  const std::vector<Case> cases = {
      {"plain", kPackages, kPackages},
      {"gzip", testsupport::Gzip(kPackages), kPackages},
      {"xz", xz(kPackages), kPackages},
      {"xz, two streams", xz(kPackages) + xz(big), kPackages + big},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(readAll(c.bytes), c.text) << c.name;
}

TEST(PackagesIndex, DamagedXzStreamsFail) {
  const std::string good = xz(kPackages);
  std::string flipped = good;
  // The XOR with a nonzero value is sure to change the byte, whatever the encoder wrote there.
  flipped[flipped.size() / 2] ^= 0x55;
  struct Case {
    std::string name, bytes, error;
  };
  // Losing 7 bytes cuts into the 12-byte stream footer, so the input ends too early. Bytes after a
  // complete stream are taken as the start of another one, which is why the garbage is reported as
  // a bad header.
  const std::vector<Case> cases = {
      {"cut off", good.substr(0, good.size() - 7), "unexpected EOF"},
      {"flipped byte", flipped, "xz: corrupt input"},
      {"trailing garbage", good + "garbage after the stream", "xz: invalid header"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testsupport::ErrorOf([&] { readAll(c.bytes); }), c.error) << c.name;
  }
  // A stream whose dictionary asks for more memory than the limit allows.
  lzma_options_lzma options;
  // This liblzma function returns true on failure, hence the inverted assertion.
  ASSERT_FALSE(lzma_lzma_preset(&options, 6));
  // 1 GiB. The stream header names the dictionary size and the decoder has to provide for it, so a
  // tiny text is enough to pass the 128 MiB limit.
  options.dict_size = 1u << 30;
  // liblzma finds the end of the filter chain by the LZMA_VLI_UNKNOWN entry, so it must come last.
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::string huge(4096, '\0');
  std::size_t pos = 0;
  ASSERT_EQ(lzma_stream_buffer_encode(
                filters, LZMA_CHECK_CRC64, nullptr,
                reinterpret_cast<const std::uint8_t*>(kPackages.data()), kPackages.size(),
                reinterpret_cast<std::uint8_t*>(huge.data()), &pos, huge.size()),
            LZMA_OK);
  huge.resize(pos);
  EXPECT_EQ(testsupport::ErrorOf([&] { readAll(huge); }),
            "memory of the xz decoder exceeds the limit of 128 MiB");
}

TEST(AptMetadata, CompressedPackagesFilesAreParsed) {
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"Packages.xz", xz(kPackages)}, {"Packages.gz", testsupport::Gzip(kPackages)}}) {
    auto md = NewMetadata();
    File file;
    file.Path = "dists/stable/main/binary-amd64/" + name;
    file.Primary = true;
    io::StringReader in(bytes);
    md->ParsePrimary(file, in);
    EXPECT_EQ(md->Packages().size(), 2u) << name;
  }
  auto md = NewMetadata();
  File file;
  file.Path = "dists/stable/main/binary-amd64/Packages.xz";
  // Forty bytes reach past the 12-byte xz stream header, so the input is still recognised as xz
  // and then breaks off. The error must name the index file as well as the cause.
  const std::string cut = xz(kPackages).substr(0, 40);
  io::StringReader in(cut);
  EXPECT_EQ(testsupport::ErrorOf([&] { md->ParsePrimary(file, in); }),
            "error parsing dists/stable/main/binary-amd64/Packages.xz: unexpected EOF");
}

TEST(AptMetadata, CompressionsOfOneIndexAreAlternatives) {
  const std::string hex(64, 'b');
  auto md = NewMetadata();
  // The lines are deliberately out of preference order, because Paths must keep the order of the
  // Release while the choice goes by rank. Digest and size are the same throughout, so the results
  // differ by name alone.
  const std::string text = "SHA256:\n" + hashLine(hex, 9, "main/binary-amd64/Packages.gz") +
                           hashLine(hex, 9, "main/binary-amd64/Packages") +
                           hashLine(hex, 9, "main/binary-amd64/Packages.bz2") +
                           hashLine(hex, 9, "main/binary-amd64/Packages.xz") +
                           hashLine(hex, 9, "main/i18n/Translation-en") +
                           hashLine(hex, 9, "main/i18n/Translation-en.bz2") +
                           hashLine(hex, 9, "main/Contents-amd64.gz");
  io::StringReader release(text);
  md->Parse(release);
  struct Want {
    std::string path, variants;
    bool primary;
    int rank;
  };
  const std::string bin = "dists/stable/main/binary-amd64/";
  const std::string i18n = "dists/stable/main/i18n/";
  // Compressions of one index share the path without its suffix as their variants value. Among the
  // primary files a lower rank is preferred: plain 0, xz 1, gz 2. Packages.bz2 belongs to the same
  // group but is not primary, so it is never chosen for reading.
  const std::vector<Want> want = {
      {bin + "Packages.gz", bin + "Packages", true, 2},
      {bin + "Packages", bin + "Packages", true, 0},
      {bin + "Packages.bz2", bin + "Packages", false, 0},
      {bin + "Packages.xz", bin + "Packages", true, 1},
      {i18n + "Translation-en", i18n + "Translation-en", false, 0},
      {i18n + "Translation-en.bz2", i18n + "Translation-en", false, 0},
      {"dists/stable/main/Contents-amd64.gz", "dists/stable/main/Contents-amd64", false, 0},
  };
  const std::vector<File> files = md->Paths();
  // This has to stop the test on a mismatch, since the loop below indexes files by the length of
  // want.
  ASSERT_EQ(files.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(files[i].Path, want[i].path);
    EXPECT_EQ(files[i].Variants, want[i].variants) << want[i].path;
    EXPECT_EQ(files[i].Primary, want[i].primary) << want[i].path;
    EXPECT_EQ(files[i].Rank, want[i].rank) << want[i].path;
  }
  // One of the three Packages files is read: the first present by preference.
  struct Case {
    std::vector<std::string> present;
    std::string read;
  };
  const std::vector<Case> cases = {
      {{"Packages", "Packages.xz", "Packages.gz"}, "Packages"},
      {{"Packages.xz", "Packages.gz"}, "Packages.xz"},
      {{"Packages.gz"}, "Packages.gz"},
      {{}, "Packages"},  // none there: its open fails
  };
  for (const Case& c : cases) {
    // Stands in for a check of which files exist. It matches full paths, so it answers true for
    // the listed Packages files and false for the rest.
    const auto present = [&](const File& f) {
      for (const std::string& name : c.present) {
        if (f.Path == bin + name) return true;
      }
      return false;
    };
    const std::vector<File> read = PrimariesToRead(files, present);
    // Even with nothing present one file must come back, so that a missing index leads to an error
    // instead of an empty repository.
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].Path, bin + c.read);
  }
}

TEST(AptMetadata, AliasesAreTheByHashNamesOfEveryList) {
  // The lengths are those of real hexadecimal digests: 32 digits for MD5, 64 for SHA256 and 128
  // for SHA512. Different fill digits show which list an alias came from.
  const std::string md5(32, '5'), sha256(64, '6'), sha512(128, 'f');
  const std::string lists = "MD5Sum:\n" + hashLine(md5, 3, "main/binary-amd64/Packages") +
                            "SHA256:\n" + hashLine(sha256, 3, "main/binary-amd64/Packages") +
                            hashLine(sha256, 3, "main/binary-amd64/Packages.diff/Index") +
                            hashLine(std::string(64, '7'), 4, "Contents-all") + "SHA512:\n" +
                            hashLine(sha512, 3, "main/binary-amd64/Packages");
  // The reader is gone when the lambda returns, so the metadata may not read from it after Parse.
  auto parsed = [](const std::string& release) {
    auto md = NewMetadata();
    io::StringReader in(release);
    md->Parse(in);
    return md;
  };
  const std::string bin = "dists/stable/main/binary-amd64/";
  // A Release that does not mention the field counts as one that says no.
  for (const char* off : {"", "Acquire-By-Hash: no\n"}) {
    auto md = parsed(off + lists);
    EXPECT_TRUE(md->Aliases().empty()) << off;
  }
  auto md = parsed("Acquire-By-Hash: yes\n" + lists);
  std::vector<std::string> aliases;
  for (const Alias& alias : md->Aliases()) aliases.push_back(alias.Path + " = " + alias.Of);
  // Aliases come list by list, then in line order. The digest name sits in a by-hash directory
  // beside the file itself, so Contents-all gets its alias directly under dists/stable.
  // Packages.diff/Index has a SHA256 line but yields no alias.
  EXPECT_EQ(aliases, (std::vector<std::string>{
                         bin + "by-hash/MD5Sum/" + md5 + " = " + bin + "Packages",
                         bin + "by-hash/SHA256/" + sha256 + " = " + bin + "Packages",
                         "dists/stable/by-hash/SHA256/" + std::string(64, '7') +
                             " = dists/stable/Contents-all",
                         bin + "by-hash/SHA512/" + sha512 + " = " + bin + "Packages",
                     }));
  // Each directory with an aliased file gets all four digest names, even SHA1, which this Release
  // does not list: 2 directories times 4 names make 8.
  EXPECT_EQ(md->AliasDirectories(),
            (std::vector<std::string>{
                bin + "by-hash/MD5Sum", bin + "by-hash/SHA1", bin + "by-hash/SHA256",
                bin + "by-hash/SHA512", "dists/stable/by-hash/MD5Sum", "dists/stable/by-hash/SHA1",
                "dists/stable/by-hash/SHA256", "dists/stable/by-hash/SHA512"}));
  // A damaged line of another list fails like one of the list that is read.
  auto bad = parsed("Acquire-By-Hash: yes\nSHA1:\n abc 1 p\n" + lists);
  // Parse has accepted the text, and the short digest is noticed when the aliases are built.
  EXPECT_EQ(testsupport::ErrorOf([&] { bad->Aliases(); }),
            "error parsing release: invalid hexadecimal digest \"abc\"");
}

}  // namespace
}  // namespace depotsync::repository::apt
