// Presence tests of many package files at once: whether a directory is listed
// or each file tested, the answers and errors are those of one test per file.
#include "mirror/repo_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "errors/error.h"
#include "repository/safe_path.h"
#include "support/temp_dir.h"

namespace depotsync::mirror {
namespace {

namespace fs = std::filesystem;

void Touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// Exists, one path at a time: the answers ExistAll must give.
std::vector<bool> OneByOne(const RepositoryFiles& files, const std::vector<std::string>& paths) {
  std::vector<bool> out;
  for (const std::string& p : paths) out.push_back(files.Exists(p));
  return out;
}

PathBatch Batch(const std::vector<std::string>& paths) {
  PathBatch batch;
  for (const std::string& p : paths) batch.Add(p);
  return batch;
}

TEST(RepositoryFilesTest, ExistAllAnswersAsOneTestPerFile) {
  testsupport::TempDir tmp("repo-files");
  const fs::path repo = tmp.path() / "repo";
  // A large directory (listed) beside a small one (tested file by file).
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "Packages/p" + std::to_string(i) + ".rpm";
    if (i % 3 != 0) Touch(repo / name);
    paths.push_back(name);
  }
  Touch(repo / "outside-target");
  Touch(repo / "small/one.rpm");
  fs::create_directories(repo / "Packages/sub.rpm");
  fs::create_symlink("../outside-target", repo / "Packages/link.rpm");
  fs::create_symlink("../nowhere", repo / "Packages/dangling.rpm");
  fs::create_symlink("Packages", repo / "linkdir");
  const std::vector<std::string> more = {
      "Packages/sub.rpm",       // a directory exists
      "Packages/link.rpm",      // a link to a file
      "Packages/dangling.rpm",  // a link to nothing
      "Packages/./p1.rpm",      // written another way
      "Packages/x/../p2.rpm",   // climbs back into the listed directory
      "small/one.rpm",          // small directory
      "small/two.rpm",          // small directory, absent
      "missing/a.rpm",          // no such directory
      "linkdir/p1.rpm",         // through a linked directory
      "top.rpm",                // at the top
      std::string(300, 'n'),    // longer than a name may be
  };
  paths.insert(paths.end(), more.begin(), more.end());
  for (int i = 0; i < 20; ++i) paths.push_back("missing/m" + std::to_string(i) + ".rpm");
  for (int i = 0; i < 20; ++i) paths.push_back("linkdir/p" + std::to_string(i) + ".rpm");

  const RepositoryFiles files(repo.string());
  // A name over NAME_MAX is an error of the test, not an absent file.
  EXPECT_THROW(files.Exists(std::string(300, 'n')), PathError);
  std::vector<std::string> without_long = paths;
  std::erase(without_long, std::string(300, 'n'));
  const std::vector<bool> expected = OneByOne(files, without_long);
  EXPECT_EQ(files.ExistAll(Batch(without_long)), expected);
  // 26 of the 40, six of the others, 13 of the 20 through the linked directory.
  EXPECT_EQ(std::count(expected.begin(), expected.end(), true), 26 + 6 + 13);
  EXPECT_THROW(files.ExistAll(Batch(paths)), PathError);

  // No repository directory: nothing exists.
  const RepositoryFiles none((tmp.path() / "absent").string());
  EXPECT_EQ(none.ExistAll(Batch(without_long)), std::vector<bool>(without_long.size(), false));
}

TEST(RepositoryFilesTest, ExistAllFailsLikeExists) {
  testsupport::TempDir tmp("repo-files-errors");
  const fs::path repo = tmp.path() / "repo";
  std::vector<std::string> paths;
  for (int i = 0; i < 20; ++i) {
    Touch(repo / ("Packages/p" + std::to_string(i) + ".rpm"));
    paths.push_back("Packages/p" + std::to_string(i) + ".rpm/below");  // a file as a directory
  }
  const RepositoryFiles files(repo.string());
  EXPECT_THROW(files.Exists(paths[0]), PathError);
  EXPECT_THROW(files.ExistAll(Batch(paths)), PathError);
  // A path that leaves the repository is refused before anything is tested.
  PathBatch unsafe;
  unsafe.Add("Packages/./p1.rpm");
  EXPECT_EQ(unsafe[0], "Packages/p1.rpm");
  EXPECT_THROW(unsafe.Add("Packages/../../escape.rpm"), repository::UnsafePathError);
}

}  // namespace
}  // namespace depotsync::mirror
