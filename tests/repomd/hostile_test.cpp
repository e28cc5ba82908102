// Hostile yum indexes: documents that would make the readers keep far more than
// any real repository needs, and sizes that would wrap a sum. Each fails with
// an error naming the limit (and, through the yum metadata object, the file),
// in a sequential parse and a parallel one alike, in every compression, and
// the object keeps what it held before.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "bounds/bounds.h"
#include "repomd/primary.h"
#include "repomd/repomd.h"
#include "repository/yum/yum.h"
#include "support/compress.h"
#include "support/gzip.h"

namespace depotsync::repomd {
namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
const std::string kPrimaryPath = "repodata/abc-primary.xml.gz";

// The first package is complete; the second is left open after its name. What a case adds
// therefore lands inside the second package, and kTail closes it.
const std::string kHead = R"(<?xml version="1.0" encoding="UTF-8"?>
<metadata xmlns="http://linux.duke.edu/metadata/common" xmlns:rpm="http://linux.duke.edu/metadata/rpm" packages="2">
<package type="rpm"><name>first</name><arch>noarch</arch><location href="a.rpm"/></package>
<package type="rpm"><name>bomb</name>)";
const std::string kTail = "</package>\n</metadata>\n";

// An inflated document: kHead, `count` copies of `unit` around `open` and
// `close`, and kTail.
struct Hostile {
  const char* name;
  std::string open;
  std::string unit;
  // Zero, with an empty unit, for cases whose whole content already stands in `open`.
  std::uint64_t count;
  std::string close;
  std::string error;  // what() of the repomd reader
};

const Compression kFormats[] = {Compression::kGzip, Compression::kZstd, Compression::kXz,
                                Compression::kBzip2};

// Only the short pieces and the count are handed over, so a case of a gibibyte never has to exist
// as one string. A stream can be read once; each parse needs its own.
testsupport::CompressedStream stream(const Hostile& c, Compression format) {
  // The fastest level of each: the streams are made while they are read.
  return testsupport::CompressedStream(format, kHead + c.open, c.unit, c.count, c.close + kTail,
                                       {.level = 1});
}

// Keeps kHead up to the start of the second package and closes the document, leaving the one
// package "first". The searched text must match kHead exactly: if it were not found, the second
// package would stay in, unclosed.
const std::string kSmallPrimary = testsupport::Gzip(
    kHead.substr(0, kHead.find("<package type=\"rpm\"><name>bomb")) + "</metadata>\n");

TEST(HostilePrimary, FailsAtTheLimitInEveryParseAndKeepsTheHeldIndex) {
  // Each case aims at one limit. Long texts and attributes meet the 1 MiB bound; a million
  // entries, each tiny, meet the bound on the whole package; comments and attribute names, which
  // are no package data, meet the parser's memory bound. Sizes may go up to 2^53 =
  // 9007199254740992, so the last case, one more, is the smallest value refused.
  const Hostile cases[] = {
      {"a gibibyte of blanks in one summary", "<summary>", " ", kGiB, "</summary>",
       "text of element \"summary\" exceeds the limit of 1 MiB"},
      {"a long version text", "<version>", "1", 2 * kMiB, "</version>",
       "text of element \"version\" exceeds the limit of 1 MiB"},
      {"a location of 2 MiB", "<location href=\"", "a", 2 * kMiB, "\"/>",
       "attribute \"href\" exceeds the limit of 1 MiB"},
      {"a dependency version of 2 MiB",
       "<format><rpm:requires><rpm:entry name=\"x\" ver=\"1\" version=\"", "9", 2 * kMiB,
       "\"/></rpm:requires></format>", "attribute \"version\" exceeds the limit of 1 MiB"},
      {"a million dependency entries", "<format><rpm:provides>", "<rpm:entry name=\"x\"/>", kMiB,
       "</rpm:provides></format>", "package exceeds the limit of 16 MiB"},
      {"a gibibyte comment inside a package", "<!--", " ", kGiB, "-->",
       "memory of the XML parser exceeds the limit of 32 MiB"},
      {"an attribute name of a gibibyte", "<arch ", "a", kGiB, "=\"x\"/>",
       "memory of the XML parser exceeds the limit of 32 MiB"},
      {"a negative package size", "<size package=\"-5\"/>", "", 0, "",
       "invalid size -5 in \"package\": sizes range from 0 to 9007199254740992"},
      {"a package size at the 64-bit limit", "<size package=\"9223372036854775807\"/>", "", 0, "",
       "invalid size 9223372036854775807 in \"package\""},
      {"an installed size just past 2^53", "<size installed=\"9007199254740993\"/>", "", 0, "",
       "invalid size 9007199254740993 in \"installed\""},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    for (Compression format : kFormats) {
      SCOPED_TRACE(CompressionName(format));
      // One worker is the sequential parse, two the parallel one; both must fail with the same
      // text. With ten cases and four formats this makes 80 parses, besides the 40 through
      // YumMetadata.
      for (int workers : {1, 2}) {
        SCOPED_TRACE(workers);
        testsupport::CompressedStream in = stream(c, format);
        try {
          ParsePrimary(in, PieceOptions{workers});
          ADD_FAILURE() << "no error";
        } catch (const Error& e) {
          EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
      }
      repository::yum::YumMetadata md;
      io::StringReader good(kSmallPrimary);
      // Loads a good index first, so that there is something to lose when the hostile one fails.
      md.ParsePrimary(repository::File{}, good);
      testsupport::CompressedStream in = stream(c, format);
      repository::File file;
      file.Path = kPrimaryPath;
      try {
        md.ParsePrimary(file, in);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        // rfind with position 0 matches only at the start, so the message must begin with the
        // file's path followed by the reader's error. The direct parse above knows no path and is
        // searched anywhere.
        EXPECT_EQ(std::string(e.what()).rfind(kPrimaryPath + ": " + c.error, 0), 0u) << e.what();
      }
      // ASSERT rather than EXPECT: with an empty list the next line would read past its end.
      ASSERT_EQ(md.Packages().size(), 1u);
      EXPECT_EQ(md.Packages()[0]->Name(), "first");
    }
  }
}

TEST(HostilePrimary, TextsUpToTheLimitAreKept) {
  // Exactly kMaxTextBytes characters: the limit itself is still allowed, and the summary must come
  // back at full length, not cut.
  testsupport::CompressedStream in(Compression::kGzip, kHead + "<summary>", "s", kMaxTextBytes,
                                   "</summary>" + kTail);
  Primary primary = ParsePrimary(in);
  ASSERT_EQ(primary.Packages().size(), 2u);
  EXPECT_EQ(primary.Packages()[1].Summary().size(), kMaxTextBytes);
}

TEST(HostileRepoMD, RefusesLongDocumentsAndSizesOutOfRange) {
  // Leaves `data` and `repomd` open, so a row adds its size element and both closing tags. The
  // blanks row does without it: no single element is at fault there, only the length of the
  // document.
  const std::string data = "<repomd><data type=\"primary\"><location href=\"p.xml.gz\"/>";
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"2 MiB of blanks", "<repomd>" + std::string(2 * kMiB, ' ') + "</repomd>",
       "repodata/repomd.xml: XML document exceeds the limit of 1 MiB"},
      {"a negative size", data + "<size>-5</size></data></repomd>",
       "repodata/repomd.xml: invalid size -5 in \"size\""},
      {"an open size at the 64-bit limit",
       data + "<open-size>9223372036854775807</open-size></data></repomd>",
       "repodata/repomd.xml: invalid size 9223372036854775807 in \"open-size\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repository::yum::YumMetadata md;
    io::StringReader good("<repomd><revision>7</revision></repomd>");
    md.Parse(good);
    io::StringReader in(c.text);
    try {
      md.Parse(in);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
    // A fresh object given the same good document stands for the state before the failure.
    // Equality shows that the refused Parse changed nothing that Equal compares.
    repository::yum::YumMetadata same;
    io::StringReader again("<repomd><revision>7</revision></repomd>");
    same.Parse(again);
    EXPECT_TRUE(md.Equal(same));
  }
}

}  // namespace
}  // namespace depotsync::repomd
