// Comparing dated copies of a mirror: real yum and apt repositories re-indexed
// with createrepo_c after packages were removed, the JSON files per pair, and
// the containment of the results files.
#include "cmd/diff_metadata.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "errors/error.h"
#include "support/mtls_server.h"

namespace depotsync::cmd {
namespace {

namespace fs = std::filesystem;

// These paths also fix the order of the results: "r/shipped-x" sorts before "r/x", so the yum
// repository is entry 0 and the apt one entry 1.
constexpr char kYumPath[] = "r/shipped-x/base-1.0-amd64_acme_linux_8-yum";
constexpr char kAptPath[] = "r/x/base-1.0-amd64_acme_linux_8-apt";
constexpr char kTool10[] = "tool-1.0-1.noarch.rpm";

// Builds the source repositories once for the suite and gives each test its own work directory.
// Tests change copies only, so dropping a package in one mirror leaves the fixtures intact for the
// next.
class DiffMetadataTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = testsupport::MakeTempDir("diff_metadata_fixtures");
    testsupport::RunCommand("bash '" DS_SOURCE_DIR "/tests/repository/yum/make_repo.sh' '" +
                            fixtures_ + "/yum'");
    testsupport::RunCommand("bash '" DS_SOURCE_DIR "/tests/repository/apt/make_repo.sh' '" +
                            fixtures_ + "/apt'");
  }
  static void TearDownTestSuite() { fs::remove_all(fixtures_); }

  void SetUp() override { work_ = testsupport::MakeTempDir("diff_metadata"); }
  void TearDown() override { fs::remove_all(work_); }

  // A mirror directory `name` holding the yum repository, re-indexed without
  // the package files named in `drop`.
  std::string YumMirror(const std::string& name, const std::vector<std::string>& drop = {}) {
    // The relative path is the same in every mirror, which lets the comparison pair the copies of
    // one repository.
    const fs::path repo = fs::path(work_) / name / kYumPath;
    fs::create_directories(repo);
    fs::copy(fs::path(fixtures_) / "yum", repo, fs::copy_options::recursive);
    // With nothing to drop, the fixture's own metadata is kept. A name that matches no file still
    // causes re-indexing, since fs::remove merely returns false for a missing file.
    if (!drop.empty()) {
      for (const auto& file : drop) fs::remove(repo / "Packages" / file);
      // The old index goes first, so that the new one describes just the packages left on disk.
      fs::remove_all(repo / "repodata");
      testsupport::RunCommand(
          "createrepo_c --quiet --no-database --general-compress-type=gz "
          "--revision 42 '" +
          repo.string() + "' >/dev/null");
    }
    return (fs::path(work_) / name).string();
  }
  void AddApt(const std::string& mirror) {
    const fs::path repo = fs::path(mirror) / kAptPath;
    fs::create_directories(repo);
    fs::copy(fs::path(fixtures_) / "apt", repo, fs::copy_options::recursive);
  }
  nlohmann::json Results(const std::string& results, const std::string& name) {
    return nlohmann::json::parse(testsupport::ReadFile(results + "/" + name));
  }

  // Static because SetUpTestSuite runs before any test object exists.
  static std::string fixtures_;
  std::string work_;
};

std::string DiffMetadataTest::fixtures_;

TEST_F(DiffMetadataTest, ThreeCopiesGiveTwoFilesWithAddedAndRemovedPackages) {
  const std::string a = YumMirror("2024-01-01");
  const std::string b = YumMirror("2024-02-01", {kTool10});
  const std::string c = YumMirror("2024-03-01");
  AddApt(c);  // a repository that the earlier copies do not have
  const std::string results = work_ + "/results";
  fs::create_directory(results);

  // The trailing slash on the last path must not reach the file name, but the "dest" field keeps
  // it as given.
  diffPaths({a, b, c + "/"}, results);

  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(results)) files.insert(e.path().filename());
  // Only neighbours are compared: three copies give first to second and second to third, with no
  // file for first to third.
  EXPECT_EQ(files,
            (std::set<std::string>{"2024-01-01--2024-02-01.json", "2024-02-01--2024-03-01.json"}));
  const nlohmann::json ab = Results(results, "2024-01-01--2024-02-01.json");
  // Compared as parsed JSON, so key order and spacing do not matter here; the tests that pin them
  // compare text instead.
  EXPECT_EQ(ab, nlohmann::json::parse(R"({"repos":[{"source":")" + a + R"(","dest":")" + b +
                                      R"(","name":")" + kYumPath +
                                      R"(","added":{},"removed":{"tool":"Packages/)" + kTool10 +
                                      R"("}}]})"));
  // The third copy has the package again, so what the first file lists as removed appears here as
  // added.
  const nlohmann::json bc = Results(results, "2024-02-01--2024-03-01.json");
  ASSERT_EQ(bc["repos"].size(), 2u);  // in repository-path order
  // The new apt repository: every package added (one entry per name).
  EXPECT_EQ(bc["repos"][1]["name"], kAptPath);
  EXPECT_EQ(bc["repos"][1]["removed"], nlohmann::json::object());
  EXPECT_EQ(bc["repos"][1]["added"].size(), 2u);
  EXPECT_TRUE(bc["repos"][1]["added"]["hello"].get<std::string>().starts_with("pool/main/h/"));
  EXPECT_EQ(bc["repos"][0]["name"], kYumPath);
  EXPECT_EQ(bc["repos"][0]["dest"], c + "/");
  EXPECT_EQ(bc["repos"][0]["added"],
            nlohmann::json::parse(R"({"tool":"Packages/)" + std::string(kTool10) + R"("})"));
}

TEST_F(DiffMetadataTest, UnchangedIdentityWritesNullReposInFieldOrder) {
  // The second copy is re-indexed from the same files: new metadata, same digests.
  const std::string a = YumMirror("A");
  const std::string b = YumMirror("B", {"no-such-file"});
  const std::string results = work_ + "/out";
  fs::create_directory(results);
  diffPaths({a, b}, results);
  // No differing repository gives null rather than an empty list, and the file ends with a
  // newline.
  EXPECT_EQ(testsupport::ReadFile(results + "/A--B.json"), "{\"repos\":null}\n");
  // Without a results directory nothing is written anywhere.
  diffPaths({a, b}, "");
  // Counts the entries: the one file is left from the first call.
  EXPECT_EQ(std::distance(fs::directory_iterator(results), fs::directory_iterator()), 1);
}

TEST(DiffOutTest, CompactFieldOrderSortedMapsAndEscapes) {
  DiffOut out;
  out.Repos.push_back({"/m/a<b", "/m/c&d", "r/x", {{"z", "P/z>1"}, {"a", "P/a"}}, {}});
  EXPECT_EQ(EncodeDiffOut(out),
            "{\"repos\":[{\"source\":\"/m/a\\u003cb\",\"dest\":\"/m/c\\u0026d\",\"name\":\"r/x\","
            "\"added\":{\"a\":\"P/a\",\"z\":\"P/z\\u003e1\"},\"removed\":{}}]}\n");
}

TEST(DiffFileNameTest, NamedByLastElementsWithoutSeparators) {
  EXPECT_EQ(DiffFileName("/srv/mirror/2024-01/", "rel/2024-02"), "2024-01--2024-02.json");
  // The last element ".." is taken as it stands: "a", "--", ".." and ".json" join to "a--...json".
  EXPECT_EQ(DiffFileName("a", ".."), "a--...json");
  // A path made of slashes alone has no last element to name the file by.
  EXPECT_THROW(DiffFileName("/", "b"), Error);
  EXPECT_THROW(DiffFileName("a", "///"), Error);
}

TEST_F(DiffMetadataTest, ResultsStayInsideTheResultsDirectory) {
  const std::string a = YumMirror("A");
  const std::string b = YumMirror("B");
  const std::string results = work_ + "/out";
  fs::create_directory(results);
  // A link planted under the results name is not followed.
  const std::string outside = work_ + "/outside.txt";
  testsupport::WriteFile(outside, "keep");
  fs::create_symlink(outside, results + "/A--B.json");
  // The two mirrors are equal, but a result is written for equal mirrors too, so the call does
  // reach the link and must fail there.
  EXPECT_THROW(diffPaths({a, b}, results), PathError);
  EXPECT_EQ(testsupport::ReadFile(outside), "keep");
}

TEST_F(DiffMetadataTest, FailuresOfTheArguments) {
  try {
    diffPaths({work_}, "");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "must specify at least two paths");
  }
  const std::string a = YumMirror("A");
  EXPECT_THROW(diffPaths({a, work_ + "/missing"}, ""), std::exception);
  // A results directory that does not exist is an error, not created.
  EXPECT_THROW(diffPaths({a, a}, work_ + "/no-dir"), PathError);
  EXPECT_FALSE(fs::exists(work_ + "/no-dir"));
}

}  // namespace
}  // namespace depotsync::cmd
