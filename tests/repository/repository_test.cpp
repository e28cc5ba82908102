#include "repository/repository.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>

#include "bounds/bounds.h"
#include "repository/apt/apt.h"
#include "repository/safe_path.h"
#include "support/temp_dir.h"

namespace depotsync::repository {
namespace {

namespace fs = std::filesystem;
using verify::DigestAlgorithm;

verify::Bytes digestOf(DigestAlgorithm algorithm, std::string_view text) {
  verify::Hasher hasher(algorithm);
  hasher.Update(text.data(), text.size());
  return hasher.Final();
}

// A string-backed file that counts reads and can be told to fail.
class TestFile : public io::ReadSeeker {
 public:
  // Members are initialised in the order of their declaration, so text_ has to stay above in_,
  // which is built from it.
  explicit TestFile(std::string text) : text_(std::move(text)), in_(text_) {}
  std::size_t Read(void* buf, std::size_t n) override {
    // Counted before the failure check, so a read that throws counts too; seeks are not counted.
    ++reads;
    if (fail_read) throw Error("read failed");
    return in_.Read(buf, n);
  }
  std::int64_t Seek(std::int64_t offset, io::Whence whence) override {
    if (fail_seek) throw Error("seek failed");
    return in_.Seek(offset, whence);
  }
  int reads = 0;
  bool fail_read = false;
  bool fail_seek = false;

 private:
  std::string text_;
  io::StringReader in_;
};

TEST(UpToDate, ChecksSizeThenDigest) {
  const std::string content = "the content of a metadata file\n";
  const auto sha = digestOf(DigestAlgorithm::kSHA256, content);
  const auto len = static_cast<std::int64_t>(content.size());
  // One copy loses its last byte and the other has a single bit flipped, so neither a comparison
  // of prefixes nor one of lengths would pass both cases.
  verify::Bytes short_sha(sha.begin(), sha.end() - 1);
  verify::Bytes wrong_sha = sha;
  wrong_sha[5] ^= 1;
  struct Case {
    std::string name;
    File record;
    bool want;
  };
  // A record is tested only on what it states: a size of zero or less and the algorithm kNone each
  // switch their test off, so a record with neither matches. A SHA-256 value labelled as SHA-512
  // does not.
  const std::vector<Case> cases = {
      {"size and digest match", {"f", len, DigestAlgorithm::kSHA256, sha, false}, true},
      {"digest only", {"f", 0, DigestAlgorithm::kSHA256, sha, false}, true},
      {"negative size is not tested", {"f", -1, DigestAlgorithm::kSHA256, sha, false}, true},
      {"size only", {"f", len, DigestAlgorithm::kNone, {}, false}, true},
      {"nothing stated", {"f", 0, DigestAlgorithm::kNone, {}, false}, true},
      {"md5 accepted",
       {"f", len, DigestAlgorithm::kMD5, digestOf(DigestAlgorithm::kMD5, content), false},
       true},
      {"size differs", {"f", len + 1, DigestAlgorithm::kNone, {}, false}, false},
      {"digest differs", {"f", len, DigestAlgorithm::kSHA256, wrong_sha, false}, false},
      {"digest one byte short", {"f", 0, DigestAlgorithm::kSHA256, short_sha, false}, false},
      {"digest of another algorithm", {"f", 0, DigestAlgorithm::kSHA512, sha, false}, false},
  };
  for (const Case& c : cases) {
    TestFile file(content);
    // Starts away from the beginning, so UpToDate has to rewind by itself; a digest taken from
    // offset 7 would not match.
    file.Seek(7, io::Whence::kStart);
    EXPECT_EQ(c.record.UpToDate(file), c.want) << c.name;
    // The position is checked only after a match, because a file that is not up to date is not
    // parsed.
    if (c.want) {
      // The position is back at the start, ready for parsing.
      EXPECT_EQ(io::ReadAll(file), content) << c.name;
    }
  }
}

TEST(UpToDate, WrongSizeSkipsTheDigest) {
  const std::string content(99, 'x');
  // The digest is right and only the size is off, 100 against 99 bytes, so the size alone must
  // give the answer, without a single read.
  File record{"f", 100, DigestAlgorithm::kSHA256, digestOf(DigestAlgorithm::kSHA256, content)};
  TestFile file(content);
  EXPECT_FALSE(record.UpToDate(file));
  EXPECT_EQ(file.reads, 0);
}

// A failing file counts as out of date, and the exception does not reach the caller.
TEST(UpToDate, SeekAndReadFailuresAreNotUpToDate) {
  const std::string content = "abc";
  File sized{"f", 3, DigestAlgorithm::kNone, {}};
  File hashed{"f", 0, DigestAlgorithm::kSHA256, digestOf(DigestAlgorithm::kSHA256, content)};
  TestFile seek_fails(content);
  seek_fails.fail_seek = true;
  EXPECT_FALSE(sized.UpToDate(seek_fails));
  EXPECT_FALSE(hashed.UpToDate(seek_fails));
  // Even a record that states nothing needs a working seek, as the file has to be rewound for the
  // parser.
  EXPECT_FALSE(File{}.UpToDate(seek_fails));
  TestFile read_fails(content);
  read_fails.fail_read = true;
  EXPECT_FALSE(hashed.UpToDate(read_fails));
}

// The file name holds name, version and architecture, so the path alone tells the packages of a
// test apart.
PackagePtr aptPkg(const std::string& name, const std::string& version,
                  const std::string& arch = "amd64") {
  apt::Package record;
  record.Package = name;
  record.Version = version;
  record.Architecture = arch;
  record.Filename = "pool/" + name + "_" + version + "_" + arch + ".deb";
  return std::make_shared<apt::AptPackage>(record);
}

std::vector<std::string> describe(const PackageList& packages) {
  std::vector<std::string> out;
  for (const auto& p : packages) out.push_back(p->Path());
  return out;
}

TEST(Latest, KeepsTheNewestOfEachNameAndAllTies) {
  struct Case {
    std::string name;
    PackageList in;
    std::vector<std::string> want;  // paths, in any order
  };
  // Debian version order decides. Digit runs compare as numbers, so 1.07 equals 1.7 and both stay;
  // the epoch in 1:0.1 outranks 9.9; and the tilde puts 10.0~rc1 before 10.0.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"newer revision wins",
       {aptPkg("a", "1.0-2"), aptPkg("a", "1.0-1")},
       {"pool/a_1.0-2_amd64.deb"}},
      {"one version for two architectures",
       {aptPkg("a", "1.0-2", "amd64"), aptPkg("a", "1.0-2", "i386"), aptPkg("a", "1.0-1")},
       {"pool/a_1.0-2_amd64.deb", "pool/a_1.0-2_i386.deb"}},
      {"versions equal by the order but written differently",
       {aptPkg("a", "1.07"), aptPkg("a", "1.7"), aptPkg("a", "1.6")},
       {"pool/a_1.07_amd64.deb", "pool/a_1.7_amd64.deb"}},
      {"names are grouped separately",
       {aptPkg("b", "2.0"), aptPkg("a", "1:0.1"), aptPkg("b", "10.0~rc1"), aptPkg("a", "9.9"),
        aptPkg("b", "10.0"), aptPkg("b", "9.0")},
       {"pool/a_1:0.1_amd64.deb", "pool/b_10.0_amd64.deb"}},
  };
  for (const Case& c : cases) {
    auto got = describe(Latest(c.in));
    auto want = c.want;
    // Both sides are sorted because the order of the result is not part of what is tested.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(Latest, ManyVersionsOfOneName) {
  PackageList in;
  // Newest first, then 40 more that repeat 1.0 to 1.6, so the input is unsorted and has
  // duplicates. Number order matters: as text, 1.99 would come after 1.100.
  for (int i = 100; i > 0; --i) in.push_back(aptPkg("big", "1." + std::to_string(i)));
  for (int i = 0; i < 40; ++i) in.push_back(aptPkg("big", "1." + std::to_string(i % 7)));
  EXPECT_EQ(describe(Latest(in)), std::vector<std::string>{"pool/big_1.100_amd64.deb"});
}

TEST(TotalSize, AddsPackageSizesAndStopsAtTheLargestValueInsteadOfWrapping) {
  // Builds a list of count packages that all state the same size.
  auto sized = [](std::int64_t size, std::size_t count) {
    PackageList list;
    for (std::size_t i = 0; i < count; ++i) {
      apt::Package record;
      record.Size = size;
      list.push_back(std::make_shared<apt::AptPackage>(record));
    }
    return list;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    const char* name;
    PackageList packages;
    std::int64_t total;
  } cases[] = {
      {"no package", {}, 0},
      {"three packages", sized(1000, 3), 3000},
      {"two packages at the largest stated size", sized(bounds::kMaxSize, 2), bounds::kMaxSize * 2},
      {"1,024 packages at the largest stated size", sized(bounds::kMaxSize, 1024), kMax},
      {"two packages at the 64-bit limit", sized(kMax, 2), kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TotalSize(c.packages), c.total) << c.name;
  }
}

// A format whose order is cyclic (rock, paper, scissors): not a strict weak
// order, as some real version orders are not for odd version strings.
class CyclicPackage : public Package {
 public:
  explicit CyclicPackage(int v) : v_(v) {}
  bool HasSubPackages() const override { return false; }
  std::pair<DigestAlgorithm, verify::Bytes> Hash() const override { return {}; }
  std::string HashKey() const override { return ""; }
  std::int64_t InstalledSize() const override { return 0; }
  // 0 is less than 1, 1 less than 2, and 2 less than 0, since (2 + 1) % 3 is 0. The values must
  // lie in 0 to 2.
  bool Less(const Package& other) const override {
    return (v_ + 1) % 3 == dynamic_cast<const CyclicPackage&>(other).v_;
  }
  std::string Name() const override { return "cyclic"; }
  std::int64_t PackageSize() const override { return 0; }
  std::string Path() const override { return std::to_string(v_); }
  PackageList SubPackages() const override { return {}; }

 private:
  int v_;
};

// With such an order there is no newest package, so the test does not say which ones remain. It
// asks that Latest returns, adds nothing, and hands back only pointers from the input; std::sort
// has undefined behaviour with a comparison like this.
TEST(Latest, SurvivesAnOrderThatIsNotStrictWeak) {
  PackageList in;
  // i * 7 % 3 runs through 0, 1, 2 over and over, so the cycle is present throughout the list.
  for (int i = 0; i < 500; ++i) in.push_back(std::make_shared<CyclicPackage>(i * 7 % 3));
  PackageList out = Latest(in);
  EXPECT_LE(out.size(), in.size());
  for (const auto& p : out) EXPECT_NE(std::find(in.begin(), in.end(), p), in.end());
}

// A scratch repository tree on disk, removed at the end of the test.
class RepoTree : public ::testing::Test {
 protected:
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before a test reads it.
  void write(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // A Release whose SHA256 list names `files` (path relative to the suite, content).
  void writeRelease(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string text = "Suite: stable\nDate: Sat, 13 Apr 2024 10:15:30 UTC\nSHA256:\n";
    for (const auto& [path, content] : files) {
      text += fmt::format(" {} {:>16} {}\n",
                          verify::HexEncode(digestOf(DigestAlgorithm::kSHA256, content)),
                          content.size(), path);
    }
    write("dists/stable/Release", text);
  }

  testsupport::TempDir dir_{"ds-repo-"};
  // Reads dir_, so it must be declared after it.
  std::string root_ = dir_.path().string();
};

const std::string kPackagesA = "Package: a\nVersion: 1.0\nFilename: pool/a_1.0_all.deb\n";
const std::string kPackagesB = "Package: b\nVersion: 2.0\nFilename: pool/b_2.0_all.deb\n";

TEST_F(RepoTree, ParsesTheIndexAndEveryPrimaryFile) {
  // Packages.gz is listed but not written: with the plain Packages at hand, its compressed form
  // must not be opened.
  writeRelease({{"main/binary-amd64/Packages", kPackagesA},
                {"main/binary-amd64/Packages.gz", "not parsed"},
                {"main/binary-i386/Packages", kPackagesB}});
  write("dists/stable/main/binary-amd64/Packages", kPackagesA);
  write("dists/stable/main/binary-i386/Packages", kPackagesB);
  auto md = apt::NewMetadata();
  ParseMetadataFile(*md, root_);
  ParsePrimaryFiles(*md, root_);
  auto paths = describe(md->Packages());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"pool/a_1.0_all.deb", "pool/b_2.0_all.deb"}));
}

TEST_F(RepoTree, NoPrimaryFileMeansNothingIsOpened) {
  // A translation is not a primary file, so its absence from the disk causes no error.
  writeRelease({{"main/i18n/Translation-en.bz2", "absent on disk"}});
  auto md = apt::NewMetadata();
  ParseMetadataFile(*md, root_);
  EXPECT_NO_THROW(ParsePrimaryFiles(*md, root_));
  EXPECT_TRUE(md->Packages().empty());
}

// A server may list Packages and serve only a compression of it: the local
// copy then holds that one, and its packages are read from it.
TEST_F(RepoTree, OneCompressionOfAnIndexIsRead) {
  // Of the three listed forms only the .xz one exists on disk, so the reader has to get past the
  // plain and the .gz name without an error.
  writeRelease({{"main/binary-amd64/Packages", kPackagesA},
                {"main/binary-amd64/Packages.gz", "gzip of it"},
                {"main/binary-amd64/Packages.xz", kPackagesA}});
  write("dists/stable/main/binary-amd64/Packages.xz", kPackagesA);  // plain text: read as it is
  auto md = apt::NewMetadata();
  ParseMetadataFile(*md, root_);
  ParsePrimaryFiles(*md, root_);
  EXPECT_EQ(describe(md->Packages()), (std::vector<std::string>{"pool/a_1.0_all.deb"}));
}

// Covers both stages: first the Release itself is missing, then an index that it lists. The same
// metadata object is used again after the first failure.
TEST_F(RepoTree, MissingFilesReturnTheOpenError) {
  auto md = apt::NewMetadata();
  try {
    ParseMetadataFile(*md, root_);
    FAIL() << "no error";
  } catch (const PathError& e) {
    EXPECT_TRUE(e.NotExist());
    EXPECT_EQ(e.path(), root_ + "/dists/stable/Release");
  }
  writeRelease(
      {{"main/binary-amd64/Packages", kPackagesA}, {"main/binary-i386/Packages", kPackagesB}});
  // Only the second listed index is on disk, and no form of the amd64 one is, so the error comes
  // before the i386 packages are reached.
  write("dists/stable/main/binary-i386/Packages", kPackagesB);
  ParseMetadataFile(*md, root_);
  try {
    ParsePrimaryFiles(*md, root_);
    FAIL() << "no error";
  } catch (const PathError& e) {
    EXPECT_TRUE(e.NotExist());
  }
  EXPECT_TRUE(md->Packages().empty()) << "nothing after the missing file is parsed";
}

TEST_F(RepoTree, ParseErrorStopsAtTheFirstBadFile) {
  // The unreadable index is listed first and a well-formed one second; the empty package list at
  // the end shows that reading stopped at the first.
  writeRelease(
      {{"main/binary-amd64/Packages", "broken"}, {"main/binary-i386/Packages", kPackagesB}});
  write("dists/stable/main/binary-amd64/Packages", "broken\n");
  write("dists/stable/main/binary-i386/Packages", kPackagesB);
  auto md = apt::NewMetadata();
  ParseMetadataFile(*md, root_);
  try {
    ParsePrimaryFiles(*md, root_);
    FAIL() << "no error";
  } catch (const Error& e) {
    // The message carries the path relative to the repository root and the line within the file.
    EXPECT_STREQ(e.what(),
                 "error parsing dists/stable/main/binary-amd64/Packages: line 1: expected key "
                 "and value");
  }
  EXPECT_TRUE(md->Packages().empty());
}

TEST_F(RepoTree, IndexPathsThatLeaveTheRootAreRefused) {
  // A file outside the repository that a hostile index points at.
  const fs::path outside =
      fs::path(root_).parent_path() / (fs::path(root_).filename().string() + "-x");
  fs::create_directories(outside);
  std::ofstream(outside / "Packages") << kPackagesA;
  // Listed paths start at dists/stable, so two ".." reach the root and the third its parent
  // directory.
  const std::string escape = "../../../" + outside.filename().string() + "/Packages";
  writeRelease({{escape, kPackagesA}});
  auto md = apt::NewMetadata();
  ParseMetadataFile(*md, root_);
  // The file exists and would parse, so the refusal rests on the path alone. It comes when the
  // index is to be opened; reading the Release that lists it succeeds.
  EXPECT_THROW(ParsePrimaryFiles(*md, root_), UnsafePathError);
  EXPECT_TRUE(md->Packages().empty());
  // This directory lies beside the scratch tree, so removing that tree would leave it behind.
  fs::remove_all(outside);
}

}  // namespace
}  // namespace depotsync::repository
