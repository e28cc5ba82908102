/*
 * Exercises the apt format on texts held in memory, from one digest line up to a whole repository.
 * A Release text goes through Parse, but its digest lists are decoded only when Paths is called,
 * so a bad list line surfaces there and not while parsing. Packages texts go through ParsePrimary,
 * which adds to the records that Packages returns, with one package per file name. StringReader
 * views its text without copying, so a text has to live until the read is done. The last tests
 * cover single packages, the refusal to compare formats and parallel loading.
 */
#include "repository/apt/apt.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include "errors/error.h"
#include "repository/safe_path.h"
#include "support/error_text.h"

namespace depotsync::repository::apt {
namespace {

using verify::DigestAlgorithm;

const std::string kHexA(64, 'a');
// Mixes upper and lower case on purpose: a test can then tell digest text kept as written from
// text encoded anew, which comes out in lower case.
const std::string kHexB = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

// The leading blank makes the line a continuation of the list field above it. The size is passed
// as text so that a test can write an invalid one such as "12x4".
std::string hashLine(const std::string& hex, const std::string& size, const std::string& path) {
  return fmt::format(" {} {:>16} {}\n", hex, size, path);
}

// Size and digest stay at their defaults; the tests use the path in error messages and state
// nothing else about the file.
File primaryFile(const std::string& path) {
  File file;
  file.Path = path;
  file.Primary = true;
  return file;
}

// Covers Parse only, so an error in a digest list does not show here but in the later call to
// Paths.
std::shared_ptr<AptMetadata> parsed(const std::string& release) {
  auto md = NewMetadata();
  io::StringReader in(release);
  md->Parse(in);
  return md;
}

TEST(ParseHash, ReadsTheFixedLayout) {
  // The size column is 16 wide, so 1234 follows twelve blanks of padding in addition to the
  // separating one.
  HashLine line = parseHash(DigestAlgorithm::kSHA256,
                            kHexB + " " + fmt::format("{:>16}", 1234) + " main/Packages");
  EXPECT_EQ(verify::HexEncode(line.digest),
            "0123456789abcdef0123456789abcdef"
            "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(line.size, 1234);
  EXPECT_EQ(line.path, "main/Packages");

  // An MD5 digest has 32 digits, which decode to 16 bytes; the expected length follows from the
  // algorithm passed in.
  HashLine md5 =
      parseHash(DigestAlgorithm::kMD5, std::string(32, 'f') + " " + std::string(15, ' ') + "7 x");
  EXPECT_EQ(md5.digest.size(), 16u);
  EXPECT_EQ(md5.size, 7);

  // A line without a path names no file.
  EXPECT_EQ(testsupport::ErrorOf([&] {
              parseHash(DigestAlgorithm::kSHA256, kHexA + " " + std::string(15, ' ') + "1 ");
            }),
            "line too short");
}

// Archive tools pad the size to columns of their own width: apt-ftparchive to
// 16, Debian's archive to the widest size of the list, others one space.
TEST(ParseHash, ReadsThreeFieldsWhateverThePadding) {
  // Runs of blanks, tabs and padding at either end must not change the three fields, so reading by
  // fixed columns would fail most of these.
  const std::vector<std::string> layouts = {
      kHexB + " " + fmt::format("{:>16}", 1484322) + " contrib/Contents-all",
      kHexB + "  1484322 contrib/Contents-all",
      kHexB + " 1484322 contrib/Contents-all",
      kHexB + "\t1484322\tcontrib/Contents-all",
      "  " + kHexB + "    1484322   contrib/Contents-all  ",
  };
  for (const std::string& layout : layouts) {
    SCOPED_TRACE(layout);
    const HashLine line = parseHash(DigestAlgorithm::kSHA256, layout);
    // The hex field keeps the letter case of the line, while the decoded digest has none and is
    // written back in lower case.
    EXPECT_EQ(line.hex, kHexB);
    EXPECT_EQ(verify::HexEncode(line.digest),
              "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    EXPECT_EQ(line.size, 1484322);
    EXPECT_EQ(line.path, "contrib/Contents-all");
  }
  // A Release as Debian writes it is read through Paths.
  auto md = parsed("SHA256:\n " + kHexA + "  1484322 contrib/Contents-all\n " + kHexB +
                   "      98 main/binary-amd64/Packages.xz\n");
  auto files = md->Paths();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Size, 1484322);
  EXPECT_EQ(files[1].Path, "dists/stable/main/binary-amd64/Packages.xz");
  EXPECT_EQ(files[1].Size, 98);
}

TEST(ParseHash, RefusesMalformedLines) {
  struct Case {
    std::string line, error;
  };
  // A digest must have the exact length of its algorithm: 65 digits are refused, and so are 62,
  // although an even number would decode to whole bytes. With the size left blank only two fields
  // remain, which is the same error as a missing path. The value -1 does parse as a number and
  // fails on the range, whose upper end is 2 to the power of 53.
  const std::vector<Case> cases = {
      {kHexA + " " + std::string(15, ' ') + "1", "line too short"},
      {"", "line too short"},
      {std::string(63, 'a') + "g " + std::string(15, ' ') + "1 p",
       "invalid hexadecimal digest \"" + std::string(63, 'a') + "g\""},
      {kHexA + " " + std::string(13, ' ') + "12a p", "parsing \"12a\": invalid syntax"},
      {kHexA + " " + std::string(16, ' ') + " p", "line too short"},
      {kHexA + "a 12 p", "invalid hexadecimal digest \"" + kHexA + "a\""},
      {std::string(62, 'a') + " 12 p",
       "invalid hexadecimal digest \"" + std::string(62, 'a') + "\""},
      {kHexA + " -1 p", "invalid size -1 in \"size\": sizes range from 0 to 9007199254740992"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testsupport::ErrorOf([&] { parseHash(DigestAlgorithm::kSHA256, c.line); }), c.error)
        << c.line;
  }
}

TEST(AptMetadata, PathsListTheSha256Entries) {
  // Five SHA256 entries give four files, because the Packages.diff/Index entry is dropped. The
  // SHA1 line contributes nothing, as a SHA256 list is there.
  auto md = parsed(
      "Origin: Test\nDate: Sat, 13 Apr 2024 10:15:30 UTC\nSHA1:\n " + std::string(40, 'c') +
      " 1 ignored\nSHA256:\n" + hashLine(kHexA, "1234", "main/binary-amd64/Packages") +
      hashLine(kHexB, "99", "main/binary-amd64/Packages.xz") +
      hashLine(kHexA, "5", "main/binary-amd64/Packages.diff/Index") +
      hashLine(kHexA, "6", ".diff/Index") + hashLine(kHexA, "7", "main/i18n/Translation-en.bz2"));
  // Without an argument NewMetadata uses the suite stable, and paths in the lists are relative to
  // this Release file's directory.
  EXPECT_EQ(md->MetadataPath(), "dists/stable/Release");
  auto files = md->Paths();
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].Path, "dists/stable/main/binary-amd64/Packages");
  EXPECT_EQ(files[0].Size, 1234);
  EXPECT_EQ(files[0].Hash, DigestAlgorithm::kSHA256);
  EXPECT_EQ(verify::HexEncode(files[0].HashValue), kHexA);
  EXPECT_TRUE(files[0].Primary);
  EXPECT_EQ(files[1].Path, "dists/stable/main/binary-amd64/Packages.xz");
  EXPECT_TRUE(files[1].Primary) << "read when the plain Packages is not there";
  EXPECT_EQ(files[2].Path, "dists/stable/.diff/Index") << "skipped only after the first character";
  EXPECT_EQ(files[3].Path, "dists/stable/main/i18n/Translation-en.bz2");
  // The signed forms of the Release file, fetched when the server has them and
  // renamed around it at the commit.
  std::vector<std::string> extra;
  for (const File& file : md->ExtraPaths()) extra.push_back(file.Path);
  EXPECT_EQ(extra,
            (std::vector<std::string>{"dists/stable/InRelease", "dists/stable/Release.gpg"}));
  // The Release file stands between its two signed forms, so this is not simply ExtraPaths with
  // one more name at the end.
  EXPECT_EQ(md->IndexPaths(),
            (std::vector<std::string>{"dists/stable/InRelease", "dists/stable/Release",
                                      "dists/stable/Release.gpg"}));
}

// apt-ftparchive writes MD5Sum, SHA1, SHA256 and SHA512 lists and can be told
// to leave any of them out: SHA256 is read where it is, else the strongest
// list there is (MD5 too, as for every metadata file).
TEST(AptMetadata, PathsFallBackToTheStrongestListGiven) {
  struct Case {
    std::string lists;  // the Release's digest lists
    DigestAlgorithm algorithm;
    std::string hex;  // of the one listed file
  };
  const std::string md5(32, '5'), sha1(40, '1'), sha512(128, 'f');
  // Path and size are the same in each list, so only the algorithm and the digest reveal which one
  // was read.
  auto list = [](const std::string& key, const std::string& hex) {
    return key + ":\n" + hashLine(hex, "10", "main/binary-amd64/Packages");
  };
  const std::vector<Case> cases = {
      {list("MD5Sum", md5) + list("SHA1", sha1) + list("SHA256", kHexA) + list("SHA512", sha512),
       DigestAlgorithm::kSHA256, kHexA},
      {list("MD5Sum", md5) + list("SHA1", sha1) + list("SHA512", sha512), DigestAlgorithm::kSHA512,
       sha512},
      {list("SHA512", sha512), DigestAlgorithm::kSHA512, sha512},
      {list("MD5Sum", md5) + list("SHA1", sha1), DigestAlgorithm::kSHA1, sha1},
      {list("MD5Sum", md5), DigestAlgorithm::kMD5, md5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lists);
    auto files = parsed("Suite: stable\n" + c.lists)->Paths();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].Path, "dists/stable/main/binary-amd64/Packages");
    EXPECT_EQ(files[0].Size, 10);
    EXPECT_EQ(files[0].Hash, c.algorithm);
    EXPECT_EQ(verify::HexEncode(files[0].HashValue), c.hex);
    EXPECT_TRUE(files[0].Primary);
  }
}

// Metadata without a Release, and a SHA256 field without lines, both give an empty result. This
// differs from a Release that has no known digest list, which is an error in the next test.
TEST(AptMetadata, PathsBeforeParseAndWithoutEntries) {
  EXPECT_TRUE(NewMetadata()->Paths().empty());
  EXPECT_TRUE(parsed("Suite: stable\nSHA256:\n")->Paths().empty());
  EXPECT_EQ(NewMetadata("bookworm")->MetadataPath(), "dists/bookworm/Release");
}

TEST(AptMetadata, BadReleaseFilesGiveTheirErrors) {
  struct Case {
    std::string name, release, error;
  };
  // SHA3-256 is not among the lists that can stand in for SHA256, so the first Release counts as
  // having none.
  const std::vector<Case> cases = {
      {"no digest list", "Suite: stable\nSHA3-256:\n x\n", "release is missing SHA256"},
      {"short line", "SHA256:\n abc 12\n", "error parsing release: line too short"},
      {"short digest", "SHA256:\n abc 12 p\n",
       "error parsing release: invalid hexadecimal digest \"abc\""},
      {"non-hex digest", "SHA256:\n" + hashLine(std::string(64, 'z'), "1", "p"),
       "error parsing release: invalid hexadecimal digest \"" + std::string(64, 'z') + "\""},
      {"non-numeric size", "SHA256:\n" + hashLine(kHexA, "12x4", "p"),
       "error parsing release: parsing \"12x4\": invalid syntax"},
  };
  for (const Case& c : cases) {
    // Parsing must succeed here, outside the check: a bad list is kept as text and refused only by
    // the Paths call below.
    auto md = parsed(c.release);
    EXPECT_EQ(testsupport::ErrorOf([&] { md->Paths(); }), c.error) << c.name;
  }
}

// One metadata object goes through the cases in turn. After each failed Parse it must still answer
// from the Release loaded at the start, so new content may replace the old only once it has been
// read completely.
TEST(AptMetadata, UnparsableReleaseKeepsThePreviousOne) {
  struct Case {
    std::string name, release, error;
  };
  const std::vector<Case> cases = {
      {"empty", "", "error parsing release: EOF"},
      {"comments only", "# nothing\n\n", "error parsing release: EOF"},
      {"continuation first", " stray\nSuite: x\n",
       "error parsing release: line 1: unexpected continuation"},
      {"invalid date", "Suite: x\nDate: 13/04/2024\n",
       "error parsing release: line 2: parsing time \"13/04/2024\": not an RFC 1123 date"},
      {"bad boolean", "Acquire-By-Hash: maybe\n",
       "error parsing release: line 1: parsing \"maybe\": invalid syntax"},
      {"70000-byte line", "Suite: x\nDescription: " + std::string(70000, 'd') + "\n",
       "error parsing release: line too long"},
  };
  auto md = parsed("Date: Sat, 13 Apr 2024 10:15:30 UTC\nSHA256:\n" + hashLine(kHexA, "1", "p"));
  for (const Case& c : cases) {
    io::StringReader in(c.release);
    EXPECT_EQ(testsupport::ErrorOf([&] { md->Parse(in); }), c.error) << c.name;
    // The single entry from the first Release is still there; an empty or partly replaced one
    // would not give exactly one path.
    ASSERT_EQ(md->Paths().size(), 1u) << c.name;
  }
}

// The second date is 12:15:30 at two hours ahead of UTC, the same instant as 10:15:30 UTC, so the
// two are equal despite different origins and lists. One second more is enough to differ.
TEST(AptMetadata, EqualComparesTheDateInstant) {
  const std::string date = "Date: Sat, 13 Apr 2024 10:15:30 UTC\n";
  auto a = parsed("Origin: A\n" + date + "SHA256:\n");
  auto b = parsed("Origin: B\nDate: Sat, 13 Apr 2024 12:15:30 +0200\nSHA256:\n" +
                  hashLine(kHexA, "1", "p"));
  auto later = parsed("Origin: A\nDate: Sat, 13 Apr 2024 10:15:31 UTC\n");
  auto unparsed = NewMetadata();
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_TRUE(b->Equal(*a));
  EXPECT_FALSE(a->Equal(*later));
  EXPECT_FALSE(a->Equal(*unparsed));
  EXPECT_FALSE(unparsed->Equal(*a));
  // Metadata without a Release equals nothing, not even another object in the same state, so an
  // unloaded repository cannot pass for an unchanged one.
  EXPECT_FALSE(unparsed->Equal(*NewMetadata()));
}

// Writes three field lines, the extra lines and the blank line that ends the paragraph. The extra
// text has to bring its own final line feed, or the blank line is lost and the next paragraph runs
// into this one.
std::string paragraph(const std::string& name, const std::string& version,
                      const std::string& filename, const std::string& extra = "") {
  return "Package: " + name + "\nVersion: " + version + "\nFilename: " + filename + "\n" + extra +
         "\n";
}

// Sorted, so the tests do not depend on the order in which Packages returns its records.
std::vector<std::string> summary(const PackageList& packages) {
  std::vector<std::string> out;
  for (const auto& p : packages) {
    const auto& apt = dynamic_cast<const AptPackage&>(*p);
    out.push_back(p->Name() + " " + std::string(apt.Version()) + " " + p->Path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Five paragraphs end as three packages. The file of a is listed in both texts and counts once.
// The i386 file of b appears twice with versions 1 and 2, and the later paragraph replaces the
// earlier.
TEST(AptMetadata, PrimaryFilesAddUpByFilename) {
  auto md = NewMetadata();
  EXPECT_TRUE(md->Packages().empty());
  const std::string amd64 = paragraph("a", "1.0", "pool/main/a/a_1.0_all.deb") +
                            paragraph("b", "1", "pool/b_1_amd64.deb");
  const std::string i386 = paragraph("a", "1.0", "pool/main/a/a_1.0_all.deb") +
                           paragraph("b", "1", "pool/b_1_i386.deb") +
                           paragraph("b", "2", "pool/b_1_i386.deb");
  io::StringReader in1(amd64), in2(i386);
  md->ParsePrimary(primaryFile("dists/stable/main/binary-amd64/Packages"), in1);
  // The second call adds to what the first one stored and does not replace it.
  md->ParsePrimary(primaryFile("dists/stable/main/binary-i386/Packages"), in2);
  EXPECT_EQ(summary(md->Packages()),
            (std::vector<std::string>{"a 1.0 pool/main/a/a_1.0_all.deb", "b 1 pool/b_1_amd64.deb",
                                      "b 2 pool/b_1_i386.deb"}));
}

TEST(AptMetadata, BadPackagesParagraphNamesTheFile) {
  struct Case {
    std::string name, text, error;
  };
  const std::vector<Case> cases = {
      {"non-numeric size", "Size: 12kB\n", "line 8: parsing \"12kB\": invalid syntax"},
      {"non-numeric installed size", "Installed-Size: ?\n",
       "line 8: parsing \"?\": invalid syntax"},
      {"no colon", "Depends\n", "line 8: expected key and value"},
      {"continuation on a number", "Size: 1\n 2\n", "line 9: invalid continuation in field"},
      {"long line", "Depends: " + std::string(70000, 'x') + "\n", "line too long"},
  };
  for (const Case& c : cases) {
    auto md = NewMetadata();
    const std::string text =
        paragraph("ok", "1", "pool/ok.deb") + paragraph("bad", "1", "pool/bad.deb", c.text);
    io::StringReader in(text);
    EXPECT_EQ(testsupport::ErrorOf(
                  [&] { md->ParsePrimary(primaryFile("dists/stable/main/Packages"), in); }),
              "error parsing dists/stable/main/Packages: " + c.error)
        << c.name;
    // Paragraphs completed before the error stay in the metadata. A failed primary file is thus
    // not undone as a whole, unlike a failed Release, which changes nothing.
    EXPECT_EQ(summary(md->Packages()), std::vector<std::string>{"ok 1 pool/ok.deb"}) << c.name;
  }
}

TEST(AptPackage, OperationsFollowTheRecord) {
  auto md = NewMetadata();
  const std::string text =
      paragraph("good", "1.0", "./pool/x/../g.deb",
                "Size: 2048\nInstalled-Size: 12\nSHA256: " + kHexB + "\nDescription: d\n more\n") +
      paragraph("nohash", "1.0", "pool/n.deb") +
      paragraph("badhash", "1.0", "pool/b.deb", "SHA256: xyz\n");
  io::StringReader in(text);
  md->ParsePrimary(primaryFile("Packages"), in);
  std::map<std::string, PackagePtr> by_name;
  // Indexed by name because the order of the list is not part of the check.
  for (const auto& p : md->Packages()) by_name[p->Name()] = p;
  ASSERT_EQ(by_name.size(), 3u);

  const auto& good = *by_name["good"];
  // The dot segments are resolved in the text alone: "./" goes, and "x/.." cancels out.
  EXPECT_EQ(good.Path(), "pool/g.deb");
  EXPECT_EQ(good.PackageSize(), 2048);
  // The number is passed on as the field states it, without any conversion of units.
  EXPECT_EQ(good.InstalledSize(), 12);
  EXPECT_EQ(good.HashKey(), kHexB) << "as written, upper case kept";
  auto [algorithm, digest] = good.Hash();
  EXPECT_EQ(algorithm, DigestAlgorithm::kSHA256);
  EXPECT_EQ(verify::HexEncode(digest),
            "0123456789abcdef0123456789abcdef"
            "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(good.HasSubPackages());
  EXPECT_TRUE(good.SubPackages().empty());

  EXPECT_EQ(by_name["nohash"]->HashKey(), "");
  // With no digest stated the algorithm is still kSHA256 and the bytes are empty, while an
  // unreadable digest gives kNone. A caller can tell the two cases apart only by the algorithm.
  EXPECT_EQ(by_name["nohash"]->Hash(), std::make_pair(DigestAlgorithm::kSHA256, verify::Bytes{}));
  EXPECT_EQ(by_name["badhash"]->Hash(), std::make_pair(DigestAlgorithm::kNone, verify::Bytes{}));
}

// A Packages paragraph is checked by its SHA256 where it has one, else by the
// strongest digest it states; MD5 alone is handed on and refused by the check.
TEST(AptPackage, DigestFallsBackToTheStrongestGiven) {
  const std::string md5(32, '5'), sha1(40, '1'), sha512(128, 'f');
  struct Case {
    std::string fields;
    DigestAlgorithm algorithm;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"MD5sum: " + md5 + "\nSHA1: " + sha1 + "\nSHA256: " + kHexA + "\nSHA512: " + sha512 + "\n",
       DigestAlgorithm::kSHA256, kHexA},
      {"SHA1: " + sha1 + "\nSHA512: " + sha512 + "\n", DigestAlgorithm::kSHA512, sha512},
      {"MD5sum: " + md5 + "\nSHA1: " + sha1 + "\n", DigestAlgorithm::kSHA1, sha1},
      {"MD5sum: " + md5 + "\n", DigestAlgorithm::kMD5, md5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    auto md = NewMetadata();
    // The reader holds a view: the text must outlive it.
    const std::string text = paragraph("p", "1.0", "pool/p.deb", c.fields);
    io::StringReader in(text);
    md->ParsePrimary(primaryFile("Packages"), in);
    // The list is held in a variable because p below refers to one of its elements.
    const PackageList packages = md->Packages();
    ASSERT_EQ(packages.size(), 1u);
    const PackagePtr& p = packages[0];
    EXPECT_EQ(p->HashKey(), c.hex);
    EXPECT_EQ(p->Hash().first, c.algorithm);
    EXPECT_EQ(verify::HexEncode(p->Hash().second), c.hex);
  }
}

TEST(AptPackage, HostileFilenamesCleanButCannotBeJoined) {
  struct Case {
    std::string filename, path;
  };
  // In the first name "pool/.." cancels out and two parent steps are left over. Path keeps such
  // leftovers, and a leading slash too, without an error; the refusal comes from SafeJoin, so a
  // path must go through it before it is used on disk.
  for (const Case& c : std::vector<Case>{{"pool/../../../etc/passwd", "../../etc/passwd"},
                                         {"/etc/shadow", "/etc/shadow"},
                                         {"../outside.deb", "../outside.deb"}}) {
    apt::Package record;
    record.Package = "evil";
    record.Filename = c.filename;
    AptPackage package(record);
    EXPECT_EQ(package.Path(), c.path);
    EXPECT_THROW(SafeJoin("/srv/mirror/repo", package.Path()), UnsafePathError) << c.filename;
  }
}

// A package of some other format, to check that apt refuses to compare with it.
class OtherPackage : public repository::Package {
 public:
  bool HasSubPackages() const override { return false; }
  std::pair<DigestAlgorithm, verify::Bytes> Hash() const override { return {}; }
  std::string HashKey() const override { return ""; }
  std::int64_t InstalledSize() const override { return 0; }
  bool Less(const repository::Package&) const override { return false; }
  std::string Name() const override { return "other"; }
  std::int64_t PackageSize() const override { return 0; }
  std::string Path() const override { return ""; }
  PackageList SubPackages() const override { return {}; }
};

// The mismatch ends the process and cannot be caught as an Error, so the check runs in a child
// process and matches its error output. GoogleTest runs suites whose names end in DeathTest before
// the others, hence ahead of the test below that starts threads.
TEST(AptPackageDeathTest, LessAcrossFormatsStopsTheProgram) {
  apt::Package record;
  record.Package = "a";
  record.Version = "1";
  AptPackage a(record);
  OtherPackage other;
  EXPECT_DEATH(a.Less(other), "another format");
}

TEST(AptMetadata, ParallelPrimaryFilesAllArrive) {
  auto md = NewMetadata();
  std::vector<std::string> texts(4);
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 200; ++i) {
      // The thread number is part of the path, so no two of the 4 × 200 paragraphs share a file
      // name and none are merged. The package names do repeat between the texts.
      texts[t] += paragraph("p" + std::to_string(i), std::to_string(t),
                            "pool/" + std::to_string(t) + "/p" + std::to_string(i) + ".deb");
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The texts are
    // complete before the first thread starts, and each thread reads only its own.
    threads.emplace_back([&, t] {
      io::StringReader in(texts[t]);
      md->ParsePrimary(primaryFile("Packages"), in);
      // The results are dropped: these two calls are here to read the metadata while other threads
      // may still be adding to it.
      md->Packages();
      md->Paths();
    });
  }
  // Joining first makes sure that the additions are finished before the count, and that the
  // captured references stay valid as long as a thread uses them.
  for (auto& th : threads) th.join();
  EXPECT_EQ(md->Packages().size(), 800u);
}

}  // namespace
}  // namespace depotsync::repository::apt
