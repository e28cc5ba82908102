// Loads a real apt repository, built by make_repo.sh with dpkg-deb and
// apt-ftparchive, through the format-neutral operations and checks every
// package and index file against the files on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "repository/apt/apt.h"
#include "repository/safe_path.h"

namespace depotsync::repository::apt {
namespace {

namespace fs = std::filesystem;

// Hashes the bytes on disk in chunks until Read returns 0. Because it does not use the index, it
// gives an independent value to hold the stated digest against.
verify::Bytes fileDigest(const std::string& path) {
  io::FileReader in(path);
  verify::Hasher hasher(verify::DigestAlgorithm::kSHA256);
  char buf[8192];
  for (std::size_t n; (n = in.Read(buf, sizeof buf)) > 0;) hasher.Update(buf, n);
  return hasher.Final();
}

// The repository is built once for the whole suite and shared through static members, so a test
// must leave root_ unchanged. Files that a test creates go into dir_ beside it, and the teardown
// removes both together.
class AptRepository : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fs::path base = fs::path(DS_BINARY_DIR) / "tests" / "repository" / "apt";
    fs::create_directories(base);
    std::string tmpl = (base / "fixture-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer, and tmpl holds the real directory name only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/repo";
    // DS_SOURCE_DIR has to be a string literal, as it is joined to its neighbours at compile time.
    // The single quotes keep a path with blanks in one argument.
    std::string cmd = "bash '" DS_SOURCE_DIR "/tests/repository/apt/make_repo.sh' '" + root_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Reads the Release file first and the Packages files second. Each call starts from new
  // metadata, so tests share the files on disk but no parsed state.
  static std::shared_ptr<AptMetadata> load() {
    auto md = NewMetadata();
    ParseMetadataFile(*md, root_);
    ParsePrimaryFiles(*md, root_);
    return md;
  }

  static inline std::string dir_;
  static inline std::string root_;
};

// A directory inside the repository and a path that does not exist both answer false; neither is
// an error.
TEST_F(AptRepository, IsDetected) {
  EXPECT_TRUE(IsAptRepository(root_));
  EXPECT_FALSE(IsAptRepository(root_ + "/pool"));
  EXPECT_FALSE(IsAptRepository(dir_ + "/absent"));
}

TEST_F(AptRepository, EveryListedIndexFileIsUpToDateOnDisk) {
  auto md = load();
  auto files = md->Paths();
  std::vector<std::string> paths;
  for (const File& f : files) {
    // Folding the flag into the path lets the single comparison below check names, order and the
    // primary flag together.
    paths.push_back(f.Path + (f.Primary ? " primary" : ""));
    io::FileReader in(SafeJoin(root_, f.Path));
    EXPECT_TRUE(f.UpToDate(in)) << f.Path;
    EXPECT_EQ(f.Size, static_cast<std::int64_t>(fs::file_size(SafeJoin(root_, f.Path))));
  }
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "dists/stable/main/binary-amd64/Packages primary",
                       "dists/stable/main/binary-amd64/Packages.gz primary",
                       "dists/stable/main/binary-i386/Packages primary",
                       "dists/stable/main/binary-i386/Packages.gz primary",
                   }));

  // A changed copy of a listed file is no longer up to date.
  const File& packages = files[0];
  const std::string copy = dir_ + "/Packages.changed";
  fs::copy_file(SafeJoin(root_, packages.Path), copy, fs::copy_options::overwrite_existing);
  // Opening for both input and output keeps the content, where output alone would empty the file.
  // Only the first byte changes, so the size still matches and the digest has to reveal the
  // difference. The temporary stream is closed at the end of the statement, before the copy is
  // read.
  std::fstream(copy, std::ios::in | std::ios::out | std::ios::binary).put('X');
  io::FileReader changed(copy);
  EXPECT_FALSE(packages.UpToDate(changed));
}

TEST_F(AptRepository, PackagesMatchTheirFiles) {
  // The metadata object is released at the end of this line, so the packages must remain usable
  // without it.
  auto packages = load()->Packages();
  std::vector<std::string> seen;
  for (const PackagePtr& p : packages) {
    // Version and Architecture are not reached through the neutral interface. The cast to a
    // reference throws if a package of another format turns up.
    const auto& apt = dynamic_cast<const AptPackage&>(*p);
    seen.push_back(p->Name() + " " + std::string(apt.Version()) + " " +
                   std::string(apt.Architecture()));
    const std::string file = SafeJoin(root_, p->Path());
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(p->PackageSize(), static_cast<std::int64_t>(fs::file_size(file)));
    EXPECT_EQ(p->InstalledSize(), 4);
    auto [algorithm, digest] = p->Hash();
    EXPECT_EQ(algorithm, verify::DigestAlgorithm::kSHA256);
    EXPECT_EQ(digest, fileDigest(file)) << file;
    // HashKey returns the text as the index states it and HexEncode writes lower case, so this
    // also relies on the index using lower-case digests.
    EXPECT_EQ(p->HashKey(), verify::HexEncode(digest));
  }
  std::sort(seen.begin(), seen.end());
  // "all" packages are listed in both Packages files and appear once.
  EXPECT_EQ(seen, (std::vector<std::string>{"hello 1.0-1 amd64", "hello 1.0-2 amd64",
                                            "hello 1.0-2 i386", "tool 1.5 all", "tool 2:0.9 all"}));
}

// Architectures are kept apart, so hello 1.0-2 survives once for amd64 and once for i386. For
// tool, 2:0.9 beats 1.5 because the epoch 2 outranks a missing one; the epoch does not show in the
// file name.
TEST_F(AptRepository, LatestKeepsTheNewestOfEachName) {
  std::vector<std::string> latest;
  for (const PackagePtr& p : Latest(load()->Packages())) latest.push_back(p->Path());
  std::sort(latest.begin(), latest.end());
  EXPECT_EQ(latest, (std::vector<std::string>{"pool/main/h/hello/hello_1.0-2_amd64.deb",
                                              "pool/main/h/hello/hello_1.0-2_i386.deb",
                                              "pool/main/t/tool/tool_0.9_all.deb"}));
}

TEST_F(AptRepository, EqualFollowsTheReleaseDate) {
  auto a = load();
  auto b = NewMetadata();
  ParseMetadataFile(*b, root_);
  // Only one side has read its Packages files, so the packages take no part in the comparison.
  EXPECT_TRUE(a->Equal(*b));

  // Same date, different content: still the same repository state.
  std::string release;
  {
    io::FileReader in(root_ + "/dists/stable/Release");
    release = io::ReadAll(in);
  }
  auto same_date = NewMetadata();
  // The edited text gets a name because the reader only views it and must not outlive it.
  std::string edited = "Description: edited\n" + release;
  io::StringReader edited_in(edited);
  same_date->Parse(edited_in);
  EXPECT_TRUE(a->Equal(*same_date));

  // Another date: a different state.
  std::size_t pos = release.find("Date: ");
  ASSERT_NE(pos, std::string::npos);
  std::size_t end = release.find('\n', pos);
  // The tail starts at the line feed itself, so the new date still ends its line and the fields
  // after it stay intact.
  std::string redated =
      release.substr(0, pos) + "Date: Mon, 01 Jan 2024 00:00:00 UTC" + release.substr(end);
  auto other_date = NewMetadata();
  io::StringReader redated_in(redated);
  other_date->Parse(redated_in);
  EXPECT_FALSE(a->Equal(*other_date));
}

}  // namespace
}  // namespace depotsync::repository::apt
