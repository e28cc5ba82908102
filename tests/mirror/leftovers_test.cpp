// The removal of temporary files that killed runs left in a repository
// directory: only "<listed name><random decimal>" files with the 0600 of an
// unfinished atomic file, beside the listed name, inside the repository.
#include "mirror/leftovers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace depotsync::mirror {
namespace {

namespace fs = std::filesystem;

void MakeFile(const fs::path& path, mode_t mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "partial";
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(LeftoversTest, RemovesOnlyUnfinishedTemporaryFilesOfListedNames) {
  testsupport::TempDir tmp("leftovers");
  const fs::path root = tmp.path();
  const fs::path repo = root / "repo";
  const fs::path outside = root / "outside";
  const std::vector<std::string> listed = {"repodata/repomd.xml",
                                           "Packages/a.rpm",
                                           "./Packages/sub/../b.rpm",
                                           "linked/c.rpm",
                                           "../outside/d.rpm",
                                           "Packages/a.rpm11",
                                           "top"};
  struct Case {
    const char* path;  // below root
    mode_t mode;
    bool removed;
  };
  const Case cases[] = {
      {"repo/repodata/repomd.xml1234567", 0600, true},
      {"repo/Packages/a.rpm4294967295", 0600, true},
      {"repo/Packages/b.rpm7", 0600, true},             // listed through a path to clean
      {"repo/top0", 0600, true},                        // a listed file at the repository's top
      {"repo/Packages/a.rpm42", 0644, false},           // other mode: a finished file
      {"repo/Packages/a.rpm43", 0640, false},           // other mode
      {"repo/Packages/z.rpm42", 0600, false},           // unlisted name
      {"repo/Packages/a.rpm.part", 0600, false},        // non-digit suffix
      {"repo/Packages/a.rpm12x", 0600, false},          // digits, then more
      {"repo/Packages/a.rpm42949672960", 0600, false},  // more than a 32-bit value
      {"repo/Packages/a.rpm007", 0600, false},          // leading zero
      {"repo/repodata/a.rpm42", 0600, false},           // listed, but in another directory
      {"repo/Packages/a.rpm", 0600, false},             // the listed file itself
      {"repo/Packages/a.rpm11", 0600, false},           // listed, though it looks like a leftover
      {"repo/Packages/a.rpm99", 0600, false},           // the running operation's own
      {"outside/d.rpm42", 0600, false},                 // outside the repository
      {"elsewhere/c.rpm5", 0600, false},                // behind a linked directory
      {"repodata/repomd.xml55", 0600, false},           // the same name outside the repository
  };
  for (const Case& c : cases) MakeFile(root / c.path, c.mode);
  // A symbolic link named like a leftover, to a file named like one.
  fs::create_symlink(root / "outside/d.rpm42", repo / "Packages/a.rpm77");
  // A listed directory that is a link out of the repository.
  fs::create_symlink(root / "elsewhere", repo / "linked");
  // A directory named like a leftover.
  fs::create_directories(repo / "Packages/a.rpm31");

  const std::size_t removed =
      removeLeftovers(repo.string(), listed, {(repo / "Packages/a.rpm99").string()});

  std::size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(!fs::exists(root / c.path), c.removed);
    expected += c.removed ? 1 : 0;
  }
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(fs::is_symlink(repo / "Packages/a.rpm77"));
  EXPECT_TRUE(fs::is_directory(repo / "Packages/a.rpm31"));
}

TEST(LeftoversTest, ARepositoryNeverMirroredHasNothingToRemove) {
  testsupport::TempDir tmp("leftovers");
  EXPECT_EQ(
      removeLeftovers((fs::path(tmp.path()) / "absent").string(), {"repodata/repomd.xml"}, {}), 0u);
}

}  // namespace
}  // namespace depotsync::mirror
