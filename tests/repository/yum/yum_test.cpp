/*
 * Tests the yum metadata reader in the order a caller uses it: Parse reads repomd.xml, Paths lists
 * the index files it names, ParsePrimary reads the primary index, and Packages lists the RPMs from
 * it. One group runs against a repository built on disk and compares sizes and digests with the
 * real files. The other feeds small XML texts made by the helpers below, to pin digest names,
 * refused input, compression, sharing between two objects and use from several threads.
 */
#include "repository/yum/yum.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "errors/error.h"
#include "repository/docker/docker.h"
#include "repository/safe_path.h"
#include "support/compress.h"
#include "support/gzip.h"

namespace depotsync::repository::yum {
namespace {

namespace fs = std::filesystem;
using testsupport::Gzip;

// Hashes the file independently of the metadata, so that the digests stated in the index can be
// compared with the bytes on disk. It reads in blocks of 8192 bytes and stops when Read returns 0.
std::string sha256File(const std::string& path) {
  io::FileReader in(path);
  verify::Hasher h(verify::DigestAlgorithm::kSHA256);
  char buf[8192];
  for (std::size_t n; (n = in.Read(buf, sizeof buf)) > 0;) h.Update(buf, n);
  return verify::HexEncode(h.Final());
}

void parseText(YumMetadata& md, const std::string& text) {
  io::StringReader in(text);
  md.Parse(in);
}

// The default File has an empty path, so the reader gets no hint from a name; the callers normally
// pass gzip data.
void parsePrimaryText(YumMetadata& md, const std::string& gz) {
  io::StringReader in(gz);
  md.ParsePrimary(File{}, in);
}

// The revision and data are inserted without escaping, which lets tests pass broken XML or a
// revision that is not a number.
std::string repomdDoc(const std::string& revision, const std::string& data) {
  return "<repomd xmlns=\"http://linux.duke.edu/metadata/repo\"><revision>" + revision +
         "</revision>" + data + "</repomd>";
}

// The size is fixed at 10, which tests of Paths compare against.
std::string dataEntry(const std::string& type, const std::string& href, const std::string& ck_type,
                      const std::string& ck) {
  return "<data type=\"" + type + "\"><checksum type=\"" + ck_type + "\">" + ck +
         "</checksum><location href=\"" + href + "\"/><size>10</size></data>";
}

std::string primaryGz(const std::string& packages) {
  return Gzip("<metadata xmlns=\"http://linux.duke.edu/metadata/common\">" + packages +
              "</metadata>");
}

// The epoch, release, architecture and both sizes are fixed; tests rely on 100 for the package
// size and 250 for the installed size. The default checksum "0a0b" is valid hexadecimal but far
// too short for a real SHA-256, so these entries only suit tests of parsing.
std::string pkg(const std::string& name, const std::string& ver, const std::string& href,
                const std::string& ck_type = "sha256", const std::string& ck = "0a0b") {
  return "<package type=\"rpm\"><name>" + name +
         "</name><arch>noarch</arch><version epoch=\"0\" ver=\"" + ver +
         "\" rel=\"1\"/><checksum type=\"" + ck_type + "\">" + ck +
         "</checksum><size package=\"100\" installed=\"250\"/><location href=\"" + href +
         "\"/></package>";
}

// A repository built from real RPMs by rpmbuild and createrepo_c.
class YumRealRepo : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one built repository and must not change it.
  // A nonzero status from the script is a fatal failure here.
  static void SetUpTestSuite() {
    root_ = std::string(DS_BINARY_DIR) + "/tests/repository/yum/fixture-repo";
    std::string cmd = "bash " DS_SOURCE_DIR "/tests/repository/yum/make_repo.sh '" + root_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "building the fixture repository failed";
  }
  static std::string root_;
};
std::string YumRealRepo::root_;

TEST_F(YumRealRepo, IndexFilesAndPackagesMatchTheFilesOnDisk) {
  YumMetadata md;
  io::FileReader top(root_ + "/" + md.MetadataPath());
  md.Parse(top);
  std::vector<File> files = md.Paths();
  // Fatal on a mismatch, because the lines below index into the list. The primary file is expected
  // first.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_TRUE(files[0].Primary);
  EXPECT_FALSE(files[1].Primary);
  EXPECT_FALSE(files[2].Primary);
  for (const File& f : files) {
    std::string path = root_ + "/" + f.Path;
    EXPECT_EQ(f.Size, static_cast<std::int64_t>(fs::file_size(path))) << f.Path;
    EXPECT_EQ(f.Hash, verify::DigestAlgorithm::kSHA256) << f.Path;
    EXPECT_EQ(verify::HexEncode(f.HashValue), sha256File(path)) << f.Path;
  }
  io::FileReader primary(root_ + "/" + files[0].Path);
  md.ParsePrimary(files[0], primary);
  PackageList pkgs = md.Packages();
  ASSERT_EQ(pkgs.size(), 3u);
  // Keyed by file name so that the checks below do not depend on the order in which the packages
  // are listed.
  std::map<std::string, PackagePtr> by_file;
  for (const PackagePtr& p : pkgs) {
    std::string path = root_ + "/" + p->Path();
    EXPECT_EQ(p->HashKey(), sha256File(path)) << p->Path();
    EXPECT_EQ(p->PackageSize(), static_cast<std::int64_t>(fs::file_size(path))) << p->Path();
    EXPECT_EQ(p->Hash().first, verify::DigestAlgorithm::kSHA256);
    EXPECT_EQ(verify::HexEncode(p->Hash().second), p->HashKey());
    EXPECT_GT(p->InstalledSize(), 0);
    EXPECT_FALSE(p->HasSubPackages());
    by_file[fs::path(p->Path()).filename()] = p;
  }
  // nevra() is reached through YumPackage, hence the cast from the general package type. A cast to
  // a reference throws on the wrong type, and at() throws when the file is not listed, so neither
  // mistake passes unnoticed.
  const auto& lib = dynamic_cast<const YumPackage&>(*by_file.at("lib-2.0-3.noarch.rpm"));
  const auto& tool10 = *by_file.at("tool-1.0-1.noarch.rpm");
  const auto& tool11 = *by_file.at("tool-1.1-1.noarch.rpm");
  EXPECT_EQ(lib.nevra(), (rpmver::NEVRA{"lib", "1", "2.0", "3", "noarch"}));
  EXPECT_EQ(tool10.Name(), "tool");
  EXPECT_TRUE(tool10.Less(tool11));
  EXPECT_FALSE(tool11.Less(tool10));
  EXPECT_TRUE(tool11.Less(lib));  // epoch 1 wins; names are not compared
  EXPECT_TRUE(IsYumRepository(root_));
  EXPECT_FALSE(IsYumRepository(root_ + "/Packages"));
}

// Two objects parsed separately from the same file are equal. An object that has parsed nothing is
// unequal in both directions, and metadata of another format compares unequal instead of raising
// an error.
TEST_F(YumRealRepo, EqualByRevision) {
  auto load = [](const std::string& path) {
    auto md = std::make_unique<YumMetadata>();
    io::FileReader in(path);
    md->Parse(in);
    return md;
  };
  auto a = load(root_ + "/repodata/repomd.xml");
  auto b = load(root_ + "/repodata/repomd.xml");
  YumMetadata unparsed;
  MetadataPtr docker_md = docker::NewMetadata();
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_FALSE(a->Equal(unparsed));
  EXPECT_FALSE(unparsed.Equal(*a));
  EXPECT_FALSE(a->Equal(*docker_md));
  YumMetadata other;
  // The revision given here has to differ from the one in the fixture's repomd.xml.
  parseText(other, repomdDoc("43", ""));
  EXPECT_FALSE(a->Equal(other));
}

TEST(YumMetadata, EmptyBeforeParsingAndExtraPaths) {
  YumMetadata md;
  EXPECT_EQ(md.MetadataPath(), "repodata/repomd.xml");
  EXPECT_TRUE(md.Paths().empty());
  EXPECT_TRUE(md.Packages().empty());
  // The signature and key files are not described by repomd.xml, so they come with no digest and
  // no positive size, and are available before any parse.
  std::vector<File> extra = md.ExtraPaths();
  ASSERT_EQ(extra.size(), 2u);
  EXPECT_EQ(extra[0].Path, "repodata/repomd.xml.asc");
  EXPECT_EQ(extra[1].Path, "repodata/repomd.xml.key");
  for (const File& f : extra) {
    EXPECT_LE(f.Size, 0);
    EXPECT_EQ(f.Hash, verify::DigestAlgorithm::kNone);
    EXPECT_FALSE(f.Primary);
  }
}

TEST(YumMetadata, DigestNamesAndPrimaryFlags) {
  YumMetadata md;
  // Digest names are matched without regard to case, but the entry type is not: "primary" sets the
  // flag and "Primary" does not. "sha" is another name for SHA-1. The list keeps the order of the
  // document.
  parseText(md, repomdDoc("1", dataEntry("filelists", "f", "SHA256", "aa") +
                                   dataEntry("primary", "p", "sha224", "bb") +
                                   dataEntry("Primary", "q", "sha", "cc") +
                                   dataEntry("other", "o", "md5", "") +
                                   dataEntry("x", "x", "Sha512", "dd")));
  std::vector<File> files = md.Paths();
  using A = verify::DigestAlgorithm;
  ASSERT_EQ(files.size(), 5u);
  const std::vector<std::tuple<std::string, A, bool>> want = {{"f", A::kSHA256, false},
                                                              {"p", A::kSHA224, true},
                                                              {"q", A::kSHA1, false},
                                                              {"o", A::kMD5, false},
                                                              {"x", A::kSHA512, false}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(files[i].Path, std::get<0>(want[i]));
    EXPECT_EQ(files[i].Hash, std::get<1>(want[i])) << files[i].Path;
    EXPECT_EQ(files[i].Primary, std::get<2>(want[i])) << files[i].Path;
    EXPECT_EQ(files[i].Size, 10);
  }
  EXPECT_EQ(files[1].HashValue, verify::Bytes{0xbb});
  EXPECT_EQ(DigestAlgorithmByName("SHA384"), A::kSHA384);
  EXPECT_EQ(DigestAlgorithmByName("sha1"), A::kSHA1);
  // The lookup itself only answers kNone for an unknown name; refusing such an entry is left to
  // Paths.
  EXPECT_EQ(DigestAlgorithmByName("crc32"), A::kNone);
}

// Every digest name that createrepo_c writes (--checksum, --repomd-checksum)
// is checked; a stated digest of an unknown kind fails the index instead of
// leaving the file checked by its size alone.
TEST(YumMetadata, EveryToolDigestIsKnownAndAnUnknownOneIsRefused) {
  using A = verify::DigestAlgorithm;
  const std::vector<std::pair<std::string, A>> known = {
      {"md5", A::kMD5},       {"sha", A::kSHA1},      {"sha1", A::kSHA1},
      {"sha224", A::kSHA224}, {"sha256", A::kSHA256}, {"sha384", A::kSHA384},
      {"sha512", A::kSHA512}, {"SHA224", A::kSHA224}};
  for (const auto& [name, algorithm] : known) {
    SCOPED_TRACE(name);
    EXPECT_EQ(DigestAlgorithmByName(name), algorithm);
    YumMetadata md;
    parseText(md, repomdDoc("1", dataEntry("filelists", "f.xml.gz", name, "ab")));
    ASSERT_EQ(md.Paths().size(), 1u);
    EXPECT_EQ(md.Paths()[0].Hash, algorithm);
    YumMetadata packages;
    // The same names must work for package checksums in the primary index, so each one is checked
    // there as well. "0a0b" decodes to the two bytes 0x0a and 0x0b.
    parsePrimaryText(packages, primaryGz(pkg("a", "1", "a.rpm", name, "0a0b")));
    EXPECT_EQ(packages.Packages()[0]->Hash(), std::make_pair(algorithm, verify::Bytes{0x0a, 0x0b}));
  }

  // The empty string stands for a checksum element whose type attribute is empty. That still
  // counts as a stated digest, so it is refused like the unknown names.
  for (const char* type : {"sha3-256", "crc32", "blake2b", ""}) {
    SCOPED_TRACE(type);
    YumMetadata md;
    // Parse accepts the document, and the error comes only when Paths is called. The valid primary
    // entry in front does not help: one bad entry fails the whole list.
    parseText(md, repomdDoc("1", dataEntry("primary", "p.xml.gz", "sha256", "ab") +
                                     dataEntry("filelists", "repodata/f.xml.gz", type, "ab")));
    try {
      md.Paths();
      ADD_FAILURE() << "an unknown checksum type was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("unsupported checksum type \"") + type + "\" of \"repodata/f.xml.gz\"");
    }
  }

  // An entry that states no checksum at all has no digest to test.
  YumMetadata bare;
  parseText(bare, repomdDoc("1",
                            "<data type=\"other\"><location href=\"o.xml.gz\"/>"
                            "<size>10</size></data>"));
  ASSERT_EQ(bare.Paths().size(), 1u);
  EXPECT_EQ(bare.Paths()[0].Hash, A::kNone);
}

TEST(YumMetadata, BadInputLeavesPreviousState) {
  YumMetadata md;
  parseText(md, repomdDoc("7", dataEntry("primary", "p.gz", "sha256", "ab")));
  // In turn: an element that is never closed, a revision that is not a number, and a size written
  // with the letter O in place of a zero.
  for (const std::string& bad : {repomdDoc("8", "<data>"), repomdDoc("eight", ""),
                                 repomdDoc("8", "<data><size>1O</size></data>")}) {
    EXPECT_THROW(parseText(md, bad), Error) << bad;
  }
  ASSERT_EQ(md.Paths().size(), 1u);
  // Equality looks at the revision and not at the entries: this document lists no files, yet it
  // equals the one above because both say 7. It would fail if a refused document had left its 8
  // behind.
  YumMetadata seven;
  parseText(seven, repomdDoc("7", ""));
  EXPECT_TRUE(md.Equal(seven));

  parsePrimaryText(md, primaryGz(pkg("a", "1", "a.rpm")));
  // The first input is not compressed and has no file name to mark it as plain XML. The second
  // unpacks correctly but has a size that is not a number. Both must leave the package parsed
  // above in place.
  EXPECT_THROW(parsePrimaryText(md, "<metadata/>"), Error);
  EXPECT_THROW(parsePrimaryText(md, primaryGz("<package><size installed=\"x\"/></package>")),
               Error);
  ASSERT_EQ(md.Packages().size(), 1u);
  EXPECT_EQ(md.Packages()[0]->Name(), "a");

  // Not hexadecimal, a leading space, a trailing space, and an odd number of digits. Parse takes
  // them all, and decoding fails later in Paths.
  for (const char* ck : {"zz", " ab", "ab ", "abc"}) {
    YumMetadata bad;
    parseText(bad, repomdDoc("1", dataEntry("primary", "p", "sha256", ck)));
    EXPECT_THROW(bad.Paths(), Error) << ck;
  }
}

TEST(YumMetadata, PackagesFromPrimary) {
  YumMetadata md;
  // The four entries cover a path to be cleaned with a mixed-case digest, a file that is not an
  // RPM, an unknown digest name, and a digest that does not decode. Unlike an index file in Paths,
  // a package with an unusable digest is still listed, with kNone and no bytes.
  parsePrimaryText(md, primaryGz(pkg("a", "1", "./Packages/a.rpm", "SHA256", "0A0b") +
                                 pkg("tool", "1", "pkgs/tool-1.0.ddf") +
                                 pkg("b", "2", "Packages/x/../b.rpm", "crc32", "0a") +
                                 pkg("c", "3", "c.rpm", "sha256", "xyz")));
  PackageList pkgs = md.Packages();
  ASSERT_EQ(pkgs.size(), 3u);  // the .ddf entry is never listed
  EXPECT_EQ(pkgs[0]->Path(), "Packages/a.rpm");
  EXPECT_EQ(pkgs[0]->HashKey(), "0A0b");  // as written
  EXPECT_EQ(pkgs[0]->Hash(),
            std::make_pair(verify::DigestAlgorithm::kSHA256, verify::Bytes{0x0a, 0x0b}));
  EXPECT_EQ(pkgs[0]->PackageSize(), 100);
  EXPECT_EQ(pkgs[0]->InstalledSize(), 250);
  EXPECT_TRUE(pkgs[0]->SubPackages().empty());
  EXPECT_EQ(pkgs[1]->Path(), "Packages/b.rpm");
  const std::pair<verify::DigestAlgorithm, verify::Bytes> none{verify::DigestAlgorithm::kNone, {}};
  EXPECT_EQ(pkgs[1]->Hash(), none);  // digest name not in the table
  EXPECT_EQ(pkgs[2]->Hash(), none);  // not hexadecimal
  EXPECT_EQ(pkgs[2]->HashKey(), "xyz");
  EXPECT_NE(md.Packages().data(), pkgs.data());  // a new list per call
}

// The listed file's name is the hint: by its suffix a plain primary.xml is read
// as it is, and a file whose bytes show no compression is refused naming the
// one its suffix suggests; the bytes decide whatever the name says.
TEST(YumMetadata, PrimaryInAnyCompressionTheListedNameOnlyAHint) {
  using testsupport::Compress;
  using testsupport::Compression;
  const std::string doc = "<metadata xmlns=\"http://linux.duke.edu/metadata/common\">" +
                          pkg("a", "1", "a.rpm") + pkg("b", "2", "b.rpm") + "</metadata>";
  const struct {
    std::string path;
    std::string data;
    std::string error;  // empty: the two packages
  } cases[] = {
      {"repodata/x-primary.xml.zst", Compress(doc, Compression::kZstd), ""},
      {"repodata/x-primary.xml.gz", Compress(doc, Compression::kZstd), ""},
      {"repodata/x-primary.xml.xz", Compress(doc, Compression::kXz), ""},
      {"repodata/x-primary.xml.bz2", Compress(doc, Compression::kBzip2), ""},
      {"repodata/x-primary.xml", doc, ""},
      {"repodata/x-primary.xml", Compress(doc, Compression::kBzip2), ""},
      {"repodata/x-primary.xml.zst", doc, "zstd: invalid header"},
      {"repodata/x-primary.xml.gz", doc, "gzip: invalid header"},
      {"repodata/x-primary", doc, "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    YumMetadata md;
    // Starts from a known index with one package, so a refused file can be told apart from one
    // that replaced or emptied the list.
    parsePrimaryText(md, primaryGz(pkg("old", "1", "old.rpm")));
    File file;
    file.Path = c.path;
    file.Primary = true;
    io::StringReader in(c.data);
    if (c.error.empty()) {
      md.ParsePrimary(file, in);
      ASSERT_EQ(md.Packages().size(), 2u);
      EXPECT_EQ(md.Packages()[1]->Name(), "b");
    } else {
      try {
        md.ParsePrimary(file, in);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      ASSERT_EQ(md.Packages().size(), 1u);  // the held index stays
      EXPECT_EQ(md.Packages()[0]->Name(), "old");
    }
  }
}

TEST(YumMetadata, HostileLocationsStayVisibleToTheContainmentCheck) {
  YumMetadata md;
  // In the first location one ".." cancels "Packages" and the other two remain, giving
  // "../../etc/passwd". The second stays absolute. SafeJoin refuses both kinds.
  parsePrimaryText(
      md, primaryGz(pkg("a", "1", "Packages/../../../etc/passwd") + pkg("b", "1", "/etc/shadow")));
  PackageList pkgs = md.Packages();
  ASSERT_EQ(pkgs.size(), 2u);
  // Cleaning keeps the escape, so the one check on file-system access refuses it.
  EXPECT_EQ(pkgs[0]->Path(), "../../etc/passwd");
  EXPECT_EQ(pkgs[1]->Path(), "/etc/shadow");
  for (const PackagePtr& p : pkgs)
    EXPECT_THROW(SafeJoin("/mirror/repo", p->Path()), UnsafePathError);
}

TEST(YumMetadata, LastPrimaryWinsAndOldListsStayValid) {
  YumMetadata md;
  parsePrimaryText(md, primaryGz(pkg("first", "1", "f.rpm")));
  // This list is taken before the second parse and must keep its packages alive after the metadata
  // has moved on to another index.
  PackageList old = md.Packages();
  parsePrimaryText(md, primaryGz(pkg("second", "1", "s.rpm") + pkg("third", "1", "t.rpm")));
  PackageList now = md.Packages();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0]->Name(), "second");
  // The earlier list still reads the primary it came from.
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0]->Name(), "first");
  EXPECT_EQ(old[0]->Path(), "f.rpm");
}

TEST(YumMetadata, AdoptedPackagesAreTheOtherIndexsOwn) {
  YumMetadata upstream;
  parseText(upstream, repomdDoc("7", ""));
  parsePrimaryText(upstream, primaryGz(pkg("a", "1", "a.rpm") + pkg("b", "1", "b.rpm")));
  YumMetadata local;
  parseText(local, repomdDoc("6", ""));
  parsePrimaryText(local, primaryGz(pkg("old", "1", "old.rpm")));

  // Adoption makes both objects hold the same package index, which SharesPackages reports from
  // either side. The revisions stay 7 and 6, so the two objects remain unequal.
  ASSERT_TRUE(local.AdoptPackages(upstream));
  EXPECT_TRUE(SamePackages(local.Packages(), upstream.Packages()));
  EXPECT_TRUE(local.SharesPackages(upstream));
  EXPECT_TRUE(upstream.SharesPackages(local));
  // Only the packages are taken: the top-level file stays the local one.
  EXPECT_FALSE(local.Equal(upstream));
  // A later parse replaces them on one side only.
  parsePrimaryText(upstream, primaryGz(pkg("c", "1", "c.rpm")));
  // Parsing gives upstream a new index and does not alter the shared one, so local still has a and
  // b.
  EXPECT_FALSE(local.SharesPackages(upstream));
  ASSERT_EQ(local.Packages().size(), 2u);
  EXPECT_EQ(local.Packages()[1]->Name(), "b");

  // Nothing is taken from an index of another format.
  const MetadataPtr images = docker::NewMetadata();
  // A refused adoption returns false and must leave the packages already held untouched.
  EXPECT_FALSE(local.AdoptPackages(*images));
  EXPECT_FALSE(local.SharesPackages(*images));
  EXPECT_EQ(local.Packages().size(), 2u);
}

TEST(YumMetadata, ConcurrentUse) {
  YumMetadata md;
  parseText(md, repomdDoc("1", dataEntry("primary", "p", "sha256", "ab")));
  std::vector<std::string> primaries;
  // Primary number i holds i + 1 packages, so the four documents have from 1 to 4.
  for (int i = 0; i < 4; ++i) {
    std::string body;
    for (int j = 0; j <= i; ++j) body += pkg("p" + std::to_string(j), "1", "p.rpm");
    primaries.push_back(primaryGz(body));
  }
  YumMetadata peer;
  parseText(peer, repomdDoc("1", ""));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index i is captured by value because the loop variable changes and goes out of scope
    // while the threads run.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        parsePrimaryText(md, primaries[i]);
        std::size_t n = md.Packages().size();
        // Another thread may parse between the two calls, so the count need not match this
        // thread's own document. It must still belong to one of the four; 0 or more than 4 would
        // mean a half-replaced or mixed index.
        EXPECT_TRUE(n >= 1 && n <= 4);
        EXPECT_EQ(md.Paths().size(), 1u);
        EXPECT_TRUE(md.Equal(peer));
      }
    });
  }
  // The peer is re-parsed and compares back while the others compare with it.
  threads.emplace_back([&] {
    for (int round = 0; round < 50; ++round) {
      // The revision is 1 each time, so equality has to hold at every moment, including while the
      // new document replaces the old one.
      parseText(peer, repomdDoc("1", ""));
      // This compares in the opposite direction to the threads above. If Equal locked its own
      // object and then waited for the other, the two directions could block each other for good.
      EXPECT_TRUE(peer.Equal(md));
    }
  });
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace depotsync::repository::yum
