/*
 * Builds repomd and primary XML texts in memory, parses them, and checks the decoded records and
 * the errors. Primary texts are compressed first and read back through a StringReader, so
 * decompression, XML parsing and decoding are tested as one chain. The larger tests turn a parse
 * into a single string, either a dump of the packages or the error text. They compare that string
 * between a parse in one sequence and parses under other PieceOptions and compressions. The
 * builders fix how many lines a package takes, and expected error texts rely on that count.
 */
#include "repomd/repomd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "errors/error.h"
#include "repomd/primary.h"
#include "repomd/xml_stream.h"
#include "support/compress.h"
#include "support/gzip.h"
#include "support/primary_dump.h"

namespace depotsync::repomd {
namespace {

using testsupport::Gzip;

// The result is used after the reader is gone, and for a literal argument after the temporary text
// is gone too, so a RepoMD has to own its strings.
RepoMD parseRepoMD(const std::string& text) {
  io::StringReader in(text);
  return ParseRepoMD(in);
}

// Takes compressed bytes, not XML, and parses with the default options; outcome below is the
// variant that lets a test choose them.
Primary parsePrimary(const std::string& gz) {
  io::StringReader in(gz);
  return ParsePrimary(in);
}

std::string primaryDoc(const std::string& packages, const std::string& count = "1") {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<metadata xmlns="http://linux.duke.edu/metadata/common" xmlns:rpm="http://linux.duke.edu/metadata/rpm" packages=")" +
         count + "\">" + packages + "</metadata>";
}

// Neither prefix nor namespace matters here: the root has an arbitrary name, one data entry
// carries the prefix r and the other two have no namespace at all, yet the three are decoded
// alike. Unknown child elements are passed over.
TEST(RepoMD, DecodesDataEntriesByLocalName) {
  RepoMD md = parseRepoMD(R"(<?xml version="1.0"?>
<r:anything xmlns:r="http://linux.duke.edu/metadata/repo">
  <r:revision> 1700000042 </r:revision>
  <r:data type="primary">
    <r:checksum type="sha256">ab01</r:checksum>
    <r:open-checksum type="SHA512">cd</r:open-checksum>
    <r:location href="repodata/p.xml.gz" xml:base="ignored"/>
    <r:timestamp>1700000000</r:timestamp>
    <r:size>545</r:size>
    <r:open-size></r:open-size>
    <r:unknown>x</r:unknown>
  </r:data>
  <data type="other"><location href="a"/><size>1</size></data>
  <data type="other"><location href="b"/><size>2</size></data>
</r:anything>)");
  // The blanks around the digits in the document are dropped before the number is read.
  EXPECT_EQ(md.Revision, 1700000042);
  ASSERT_EQ(md.Data.size(), 3u);
  const Data& p = md.Data[0];
  EXPECT_EQ(p.Type, "primary");
  EXPECT_EQ(p.Location.Path, "repodata/p.xml.gz");
  EXPECT_EQ(p.CheckSum.Type, "sha256");
  EXPECT_EQ(p.CheckSum.Value, "ab01");
  EXPECT_EQ(p.OpenCheckSum.Type, "SHA512");
  EXPECT_EQ(p.OpenCheckSum.Value, "cd");
  EXPECT_EQ(p.Timestamp, 1700000000);
  EXPECT_EQ(p.Size, 545);
  // An element that is present but empty counts as 0 and is not an error, the same result ParseInt
  // gives for an empty text.
  EXPECT_EQ(p.OpenSize, 0);
  // Data keeps the three entries in document order, while TypeMap holds one per type, so the two
  // "other" entries share a key.
  ASSERT_EQ(md.TypeMap.size(), 2u);
  EXPECT_EQ(md.TypeMap.at("other").Location.Path, "b");  // the later entry wins
  EXPECT_EQ(md.TypeMap.at("primary").Size, 545);
}

// Only the error type is checked, not the message, so a case proves no more than that the document
// is refused.
TEST(RepoMD, BadDocumentsAreErrors) {
  // The timestamp case has twenty digits, one more than the largest 64-bit value. The last case
  // needs its explicit length of 18 (8 for the start tag, 1 for the NUL, 9 for the end tag). Built
  // from the pointer alone, the string would end at the NUL and fail as an unclosed root instead.
  const std::vector<std::string> bad = {
      "",
      "<repomd><revision>1</revision>",
      "<repomd><data type='primary'><size>12a</size></data></repomd>",
      "<repomd><revision>one</revision></repomd>",
      "<repomd><data><timestamp>99999999999999999999</timestamp></data></repomd>",
      "<repomd></data></repomd>",
      "<!DOCTYPE r [<!ENTITY a \"aaaa\">]><repomd><revision>&a;</revision></repomd>",
      "<repomd>&undefined;</repomd>",
      std::string("<repomd>\0</repomd>", 18),
  };
  for (const std::string& text : bad) EXPECT_THROW(parseRepoMD(text), Error) << text;
}

// Blanks are accepted around the number but not inside it, and a sign needs digits after it. Both
// ends of the 64-bit range must parse, while one past the maximum throws instead of wrapping. The
// minimum deserves its own check because its magnitude does not fit a positive int64.
TEST(ParseInt, AcceptsSignedDecimalsOnly) {
  EXPECT_EQ(ParseInt("", "f"), 0);
  EXPECT_EQ(ParseInt(" \n 12\t", "f"), 12);
  EXPECT_EQ(ParseInt("-9223372036854775808", "f"), INT64_MIN);
  EXPECT_EQ(ParseInt("+9223372036854775807", "f"), INT64_MAX);
  for (const char* bad : {"9223372036854775808", "1 2", "0x10", "-", "1.5", "abc"}) {
    EXPECT_THROW(ParseInt(bad, "f"), Error) << bad;
  }
}

TEST(Primary, DecodesPackagesAndDependencies) {
  // The raw string uses the delimiter xml because the libc.so.6 entry contains a closing
  // parenthesis followed by a quote, which would end a plain raw string. The name inside format is
  // a decoy: only the direct child of package may set the package name.
  Primary primary = parsePrimary(Gzip(primaryDoc(R"xml(
<package type="rpm">
  <name>bash</name><arch>x86_64</arch>
  <version epoch="0" ver="5.1.8" rel="6.el9"/>
  <checksum type="sha256" pkgid="YES">00ff</checksum>
  <summary>The GNU Bourne Again shell</summary>
  <size package="1812345" installed="7654321" archive="7700000"/>
  <location href="Packages/b/bash-5.1.8-6.el9.x86_64.rpm"/>
  <format>
    <rpm:license>GPLv3+</rpm:license>
    <name>not-the-name</name>
    <rpm:provides>
      <rpm:entry name="bash" flags="EQ" epoch="0" ver="5.1.8" rel="6.el9"/>
      <rpm:entry name="/bin/sh"/>
    </rpm:provides>
    <rpm:requires>
      <rpm:entry name="libc.so.6(GLIBC_2.34)(64bit)"/>
      <rpm:entry name="filesystem" sign="&gt;=" version="3"/>
      <rpm:entry name="/bin/sh"/>
    </rpm:requires>
  </format>
</package>
<package type="rpm"><name>zsh</name><version ver="5.8" rel="9"/>
  <format><rpm:requires><rpm:entry name="/bin/sh"/></rpm:requires></format></package>)xml",
                                                 "2")));
  EXPECT_EQ(primary.PackageCount, 2);
  ASSERT_EQ(primary.Packages().size(), 2u);
  const Package& p = primary.Packages()[0];
  EXPECT_EQ(p.Type(), "rpm");
  EXPECT_EQ(p.Name(), "bash");
  EXPECT_EQ(p.Arch(), "x86_64");
  EXPECT_EQ(p.Version().Epoch, "0");
  EXPECT_EQ(p.Version().Version, "5.1.8");
  EXPECT_EQ(p.Version().Release, "6.el9");
  EXPECT_EQ(p.CheckSum().Type, "sha256");
  EXPECT_EQ(p.CheckSum().Value, "00ff");
  EXPECT_EQ(p.Summary(), "The GNU Bourne Again shell");
  EXPECT_EQ(p.Size().Package, 1812345);
  EXPECT_EQ(p.Size().Installed, 7654321);
  // Archive stays text, unlike the other two sizes, which are decoded to integers.
  EXPECT_EQ(p.Size().Archive, "7700000");
  EXPECT_EQ(p.Location(), "Packages/b/bash-5.1.8-6.el9.x86_64.rpm");
  // The flags, epoch, ver and rel attributes of the bash entry leave its second and third fields
  // empty. Those fields are filled from sign and version, as the filesystem entry below shows,
  // where the escaped sign also comes out decoded as ">=".
  EXPECT_EQ(primary.Provides(p), (std::vector<Entry>{{"bash", "", ""}, {"/bin/sh", "", ""}}));
  EXPECT_EQ(primary.Requires(p), (std::vector<Entry>{{"libc.so.6(GLIBC_2.34)(64bit)", "", ""},
                                                     {"filesystem", ">=", "3"},
                                                     {"/bin/sh", "", ""}}));
  const Package& z = primary.Packages()[1];
  EXPECT_EQ(z.Name(), "zsh");
  // A missing epoch stays empty and is not turned into "0", so it can be told from the explicit
  // zero of the first package.
  EXPECT_EQ(z.Version().Epoch, "");
  // Dependencies are looked up per package: zsh must see its own single entry and none of those
  // that bash lists before it.
  EXPECT_EQ(primary.Requires(z), (std::vector<Entry>{{"/bin/sh", "", ""}}));
  EXPECT_TRUE(primary.Provides(z).empty());
  // Views stay valid after the Primary is moved.
  Primary moved = std::move(primary);
  EXPECT_EQ(moved.Packages()[0].Summary(), "The GNU Bourne Again shell");
}

// The values cover empty, mixed case, odd length, non-hexadecimal, a leading blank and lengths far
// from that of a SHA-256 digest. Each must come back character for character, so decoding may
// neither normalise nor reject a checksum.
TEST(Primary, ChecksumTextIsKeptAsWritten) {
  const std::vector<std::string> values = {"",
                                           "00ff",
                                           "0A0b",
                                           "abc",
                                           "xyz",
                                           " ab",
                                           std::string(510, 'e'),
                                           std::string(512, 'f'),
                                           "d41d8cd98f00b204e9800998ecf8427e"};
  std::string body;
  for (const std::string& v : values) {
    // The dependency after each checksum is there to show that a value of unusual length or
    // content does not disturb what is decoded next in the same package.
    body += "<package><name>n</name><checksum type=\"sha256\">" + v +
            "</checksum><format><rpm:requires><rpm:entry name=\"r\"/></rpm:requires></format>"
            "</package>";
  }
  // The count is left at its default of 1 although nine packages follow: the declared number does
  // not limit the list.
  Primary primary = parsePrimary(Gzip(primaryDoc(body)));
  ASSERT_EQ(primary.Packages().size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Package& p = primary.Packages()[i];
    EXPECT_EQ(p.CheckSum().Value, values[i]);
    EXPECT_EQ(p.CheckSum().Type, "sha256");
    EXPECT_EQ(primary.Requires(p), (std::vector<Entry>{{"r", "", ""}})) << values[i];
  }
}

TEST(Primary, NEVRACompletion) {
  struct Case {
    std::string package;
    // Initialised in the order name, epoch, version, release, architecture.
    rpmver::NEVRA want;
  };
  const std::vector<Case> cases = {
      {R"(<name>a</name><arch>x</arch><version epoch="0" ver="1.2" rel="3"/>)",
       {"a", "0", "1.2", "3", "x"}},
      {R"(<name>a</name><version>1.2-3</version>)", {"a", "", "1.2", "3", ""}},
      {R"(<name>a</name><version>1.2-3-4</version>)", {"a", "", "1.2", "3", ""}},
      {R"(<name>a</name><version>1.2</version><release>7</release>)", {"a", "", "1.2", "7", ""}},
      {R"(<name>a</name><version rel="5">1.2</version><release>7</release>)",
       {"a", "", "1.2", "5", ""}},
      {R"(<name>a</name><version ver="9">1.2-3</version>)", {"a", "", "9", "", ""}},
      {R"(<name>a</name><version ver="9"/><revision>r4</revision>)", {"a", "", "9", "r4", ""}},
      {R"(<name>a</name><version ver="9"/><release>7</release><revision>r4</revision>)",
       {"a", "", "9", "7", ""}},
      {R"(<name>a</name><version epoch="2">1.2-</version><revision>8</revision>)",
       {"a", "2", "1.2", "8", ""}},
  };
  for (const Case& c : cases) {
    Primary primary = parsePrimary(Gzip(primaryDoc("<package>" + c.package + "</package>")));
    ASSERT_EQ(primary.Packages().size(), 1u);
    const Package& p = primary.Packages()[0];
    EXPECT_EQ(NEVRA(p), c.want) << c.package;
  }
  // The record itself keeps what the document says.
  Primary primary = parsePrimary(Gzip(primaryDoc("<package><version>1.2-3</version></package>")));
  const Package& p = primary.Packages()[0];
  EXPECT_EQ(NEVRA(p).Version, "1.2");
  // Version and Release are still empty after the NEVRA call, so the split of "1.2-3" lives in the
  // returned value and is not written back to the package.
  EXPECT_EQ(p.Version().Version, "");
  EXPECT_EQ(p.Version().Release, "");
  EXPECT_EQ(p.Version().Text, "1.2-3");
}

TEST(Primary, StreamErrors) {
  std::string good = primaryDoc("<package><name>a</name></package>");
  std::string gz = Gzip(good);
  struct Case {
    const char* name;
    std::string data;
    std::string message;  // empty: any error
  };
  // The corrupt case overwrites the last eight bytes, the CRC and length that end a gzip member,
  // so the data itself still inflates. Bytes after a complete member are taken for the start of
  // another one, hence the header error for garbage. The truncated XML is a valid gzip stream
  // whose text stops at "</meta".
  const std::vector<Case> cases = {
      {"plain XML", good, "gzip: invalid header"},
      {"empty", "", "gzip: invalid header"},
      {"truncated gzip", gz.substr(0, gz.size() / 2), ""},
      {"garbage after member", gz + "garbage!", "gzip: invalid header"},
      {"corrupt checksum", gz.substr(0, gz.size() - 8) + std::string(8, '\x01'), ""},
      {"bad XML", Gzip(primaryDoc("<package><name>a</package>")), ""},
      {"bad size", Gzip(primaryDoc("<package><size package=\"12kb\"/></package>")), ""},
      {"bad count", Gzip(primaryDoc("", "many")), ""},
      {"truncated XML", Gzip(good.substr(0, good.size() - 5)), ""},
  };
  for (const Case& c : cases) {
    try {
      parsePrimary(c.data);
      // Reached only when the parse returned normally; the failure is recorded and the loop goes
      // on to the next case.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message) << c.name;
      }
    }
  }
  // Concatenated members form one stream.
  std::string doc =
      primaryDoc("<package><name>a</name></package><package><name>b</name></package>", "2");
  // Byte 200 falls inside the second package's name start tag, after "<na", so the XML parser has
  // to continue across the member boundary in the middle of a tag.
  Primary two = parsePrimary(Gzip(doc.substr(0, 200)) + Gzip(doc.substr(200)));
  EXPECT_EQ(two.Packages().size(), 2u);
}

// Serves a text, then fails the way a broken connection would.
class FailingReader : public io::Reader {
 public:
  explicit FailingReader(std::string data) : data_(std::move(data)) {}
  std::size_t Read(void* buf, std::size_t n) override {
    // Throws where a normal reader would return 0, so the consumer cannot take the break for the
    // end of the input.
    if (pos_ == data_.size()) throw Error("connection reset");
    n = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

TEST(Primary, ReadErrorsAndEarlyXMLErrorsEndTheParse) {
  std::string body;
  // Many packages make the stream long enough that a good deal of input is still unread when an
  // early error occurs.
  for (int i = 0; i < 20000; ++i)
    body += "<package><name>p" + std::to_string(i) + "</name></package>";
  std::string gz = Gzip(primaryDoc(body, "20000"));
  // The source fails half-way: its error comes out, after the packages before it.
  for (const PieceOptions& options : {PieceOptions{}, PieceOptions{1}, PieceOptions{3, 100}}) {
    // The bytes served are also a truncated gzip stream, but the reader's own message must win
    // over any complaint about truncation.
    FailingReader half(gz.substr(0, gz.size() / 2));
    try {
      ParsePrimary(half, options);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "connection reset");
    }
  }
  // An XML error in the first bytes of a large stream stops the read-ahead.
  std::string bad = Gzip("<metadata><package></metadata>" + body);
  EXPECT_THROW(parsePrimary(bad), Error);
  // The uncut stream parses in full, which shows that the failures above came from the cut and not
  // from the generated text.
  EXPECT_EQ(parsePrimary(gz).Packages().size(), 20000u);
}

// The packages, or the error, of one parse.
std::string outcome(const std::string& gz, const PieceOptions& options) {
  io::StringReader in(gz);
  try {
    // Packages and errors both become strings, so one comparison covers decoded values as well as
    // exact messages with their line numbers. Exceptions other than Error are not caught and fail
    // the test.
    return testsupport::DumpPrimary(ParsePrimary(in, options));
  } catch (const Error& e) {
    return std::string("error: ") + e.what();
  }
}

// Package i over several lines, with dependencies.
std::string package(int i, const std::string& summary = "") {
  std::string n = std::to_string(i);
  return "<package type=\"rpm\">\n  <name>p" + n + "</name>\n  <version ver=\"1." + n +
         "\" rel=\"1\"/>\n  <summary>" + summary + "</summary>\n  <size package=\"" + n +
         "\"/>\n  <location href=\"p/p" + n +
         ".rpm\"/>\n  <format><rpm:requires><rpm:entry name=\"lib" + std::to_string(i % 7) +
         "\"/></rpm:requires></format>\n</package>\n";
}

std::string lineBreaks(std::string text, const std::string& line_break) {
  // The search resumes behind the inserted text. A CR LF replacement contains a line feed itself,
  // so resuming at the same place would find it again without end.
  for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos;
       at += line_break.size()) {
    text.replace(at, 1, line_break);
  }
  return text;
}

// The range excludes its end, so packages(0, 10) followed by packages(10, 40) holds each number
// once.
std::string packages(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += package(i);
  return out;
}

// However the document is cut into pieces, and wherever a cut falls, the
// packages and the errors (with their line numbers) are those of one parse in
// sequence.
TEST(PrimaryPieces, GiveTheResultsAndErrorsOfOneSequence) {
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const std::string ns =
      " xmlns=\"http://linux.duke.edu/metadata/common\""
      " xmlns:rpm=\"http://linux.duke.edu/metadata/rpm\"";
  std::string broken = packages(30, 31);
  broken.replace(broken.find("</name>"), 7, "</nam>");
  std::string bad_size = packages(33, 34);
  bad_size.replace(bad_size.find("package=\"33\""), 13, "package=\"x3\"");
  std::string prefixed = packages(0, 12);
  for (std::string_view tag : {"<package", "</package"}) {
    for (std::size_t at = prefixed.find(tag); at != std::string::npos;
         at = prefixed.find(tag, at + 1)) {
      // Seven is the length of "package", so the prefix lands right before the element name, after
      // either "<" or "</". The changed tag no longer matches the search, so it is not prefixed
      // twice.
      prefixed.insert(at + tag.size() - 7, "c:");
    }
  }
  std::string untyped = packages(0, 20);
  // Each pass removes one attribute of eleven characters, blank included, until none is left. The
  // type can then only come from the default that the document type declares.
  for (std::size_t at; (at = untyped.find(" type=\"rpm\"")) != std::string::npos;) {
    untyped.erase(at, 11);
  }
  struct Case {
    const char* name;
    std::string doc;
    std::string expect;  // in the sequential outcome
  };
  // The Split table further down refers to these cases by position (0, 1, 4 and 8), so a new case
  // belongs at the end. The decoys put package end tags where they are not markup, and a cut made
  // at one of them must not change the result.
  const std::vector<Case> cases = {
      {"plain", primaryDoc(packages(0, 40), "40"), "|p39|"},
      {"end tags inside a comment",
       primaryDoc(packages(0, 10) + "<!-- </package><package><name>fake</name></package> -->" +
                  packages(10, 40)),
       "|p39|"},
      {"end tags inside CDATA",
       primaryDoc(packages(0, 10) + package(10, "<![CDATA[</package> x </package>]]>") +
                  packages(11, 40)),
       "|</package> x </package>|"},
      {"end tags inside a processing instruction",
       primaryDoc(packages(0, 10) + "<?pi </package> ?>" + packages(10, 40)), "|p39|"},
      {"elements with a prefix",
       decl + "<metadata" + ns + " xmlns:c=\"http://linux.duke.edu/metadata/common\">" + prefixed +
           "</metadata>",
       "|p11|"},
      {"a default attribute from the document type",
       decl + "<!DOCTYPE metadata [<!ATTLIST package type CDATA \"srpm\">]>\n<metadata" + ns + ">" +
           untyped + "</metadata>",
       "srpm|p19|"},
      {"empty root", decl + "<metadata packages=\"0\"/>", "count 0"},
      {"end tags after the root", primaryDoc(packages(0, 20)) + "\n<!-- </package> -->\n", "|p19|"},
      {"mismatched tag", primaryDoc(packages(0, 30) + broken + packages(31, 40)),
       "error: XML syntax error on line 243: mismatched tag"},
      {"line breaks written as CR", lineBreaks(primaryDoc(packages(0, 30) + broken), "\r"),
       "error: XML syntax error on line 243: mismatched tag"},
      {"line breaks written as CR LF", lineBreaks(primaryDoc(packages(0, 30) + broken), "\r\n"),
       "error: XML syntax error on line 243: mismatched tag"},
      {"bad size", primaryDoc(packages(0, 33) + bad_size + packages(34, 40)),
       "error: invalid integer \"x3\" in \"package\""},
      {"truncated", primaryDoc(packages(0, 40)).substr(0, 2000), "error: XML syntax error"},
      {"elements after the root", primaryDoc(packages(0, 20)) + packages(20, 40),
       "junk after document element"},
      {"an entity declaration",
       decl + "<!DOCTYPE metadata [<!ENTITY e \"x\">]>\n<metadata>" + packages(0, 5) +
           "</metadata>",
       "entity declarations are not allowed"},
      {"no root", "</package></package>", "error: XML syntax error on line 1"},
  };
  // Piece sizes run from a single byte, far below one package, to 4096 bytes, which holds many.
  // The entry with a third value also caps a piece at 200 bytes, less than one generated package.
  const std::vector<PieceOptions> pieces = {{3, 1},    {3, 7},       {2, 64}, {3, 300},
                                            {2, 4096}, {3, 64, 200}, {0}};
  for (const Case& c : cases) {
    std::string gz = Gzip(c.doc);
    // A first option of 1 gives the parse in one sequence, the reference for the other settings.
    std::string expected = outcome(gz, PieceOptions{1});
    // Checks the reference itself; without this, a mistake shared by all settings would pass as
    // agreement.
    EXPECT_NE(expected.find(c.expect), std::string::npos) << c.name << ": " << expected;
    for (const PieceOptions& options : pieces) {
      EXPECT_EQ(outcome(gz, options), expected)
          << c.name << " (pieces of " << options.piece_bytes << " bytes)";
    }
    // Every compression feeds the same parse.
    for (Compression format : {Compression::kZstd, Compression::kXz, Compression::kBzip2}) {
      // The gzip result serves as reference here as well: positions in errors count lines of the
      // XML, so they cannot depend on the compression.
      std::string packed = testsupport::Compress(c.doc, format);
      for (const PieceOptions& options : {PieceOptions{1}, PieceOptions{3, 64}}) {
        EXPECT_EQ(outcome(packed, options), expected)
            << c.name << " in " << CompressionName(format);
      }
    }
  }
  // The pieces really run on their own up to the first one that cannot.
  struct Split {
    std::size_t doc;  // in cases
    std::size_t piece, max_piece;
    // A lower bound, since the exact number of pieces is not fixed by the test.
    std::size_t min_pieces;
    bool in_sequence;  // some bytes parsed in sequence
  };
  // The plain document must never fall back to the sequence, while the one with end tags in a
  // comment and the mismatched one must do so after at least five pieces. The prefixed document
  // gets by with one piece under a cap of 1 MiB, but with a cap of 200 bytes it has to be parsed
  // in sequence.
  for (const Split& t : std::vector<Split>{{0, 300, 1 << 20, 5, false},
                                           {1, 1, 1 << 20, 5, true},
                                           {4, 64, 1 << 20, 1, false},
                                           {4, 64, 200, 0, true},
                                           {8, 300, 1 << 20, 5, true}}) {
    for (Compression format :
         {Compression::kGzip, Compression::kZstd, Compression::kXz, Compression::kBzip2}) {
      PieceStats stats;
      // The returned text is dropped because the loop above has compared it already. Case 8 ends
      // in an error, so the statistics must be filled in even when the parse fails.
      outcome(testsupport::Compress(cases[t.doc].doc, format),
              PieceOptions{2, t.piece, t.max_piece, &stats});
      EXPECT_GE(stats.pieces, t.min_pieces) << cases[t.doc].name << " " << CompressionName(format);
      // Compares two booleans, so a false entry demands that no byte at all was parsed in
      // sequence.
      EXPECT_EQ(stats.sequential_bytes > 0, t.in_sequence) << cases[t.doc].name;
    }
  }
}

}  // namespace
}  // namespace depotsync::repomd
