// The removal of temporary files that killed runs left in a repository
// directory or in the image cache: files of the atomic writer's shape
// ("<final name><random decimal>", regular, still 0600) anywhere below the
// directory, whatever final name they were meant for, never a finished file
// whose own name ends in digits, never through a link, never outside.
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

void MakeFile(const fs::path& path, mode_t mode, const std::string& content = "partial") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

struct Case {
  std::string path;  // below the test's root
  mode_t mode;
  bool removed;
  std::string content = "partial";
};

void ExpectOutcome(const fs::path& root, const std::vector<Case>& cases, std::size_t removed) {
  std::size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(!fs::exists(fs::symlink_status(root / c.path)), c.removed);
    expected += c.removed ? 1 : 0;
  }
  EXPECT_EQ(removed, expected);
}

TEST(LeftoversTest, RemovesUnfinishedTemporaryFilesWhateverTheirFinalName) {
  testsupport::TempDir tmp("leftovers");
  const fs::path& root = tmp.path();
  const fs::path repo = root / "repo";
  const std::vector<std::string> listed = {"repodata/repomd.xml",     "Packages/a.rpm",
                                           "./Packages/sub/../b.rpm", "../outside/d.rpm",
                                           "Packages/a.rpm11",        "Packages/baz-1.0"};
  const std::vector<Case> cases = {
      {"repo/repodata/repomd.xml1234567", 0600, true},
      {"repo/Packages/a.rpm4294967295", 0600, true},
      {"repo/Packages/b.rpm7", 0600, true},
      {"repo/top0", 0600, true},  // at the repository's top
      // Metadata of an earlier revision: its name is listed no more.
      {"repo/repodata/0123abcd-filelists.xml.gz3141592653", 0600, true},
      {"repo/Packages/z.rpm42", 0600, true},         // a name no index lists
      {"repo/repodata/a.rpm42", 0600, true},         // in a directory of its own
      {"repo/deep/er/still/x.deb8", 0600, true},     // any depth
      {"repo/Packages/empty.rpm5", 0600, true, ""},  // killed before its first byte
      // Finished files whose final name ends in digits: another mode.
      {"repo/Packages/foo-1.0", 0644, false},
      {"repo/Packages/bar-2.10", 0644, false},
      {"repo/Packages/a.rpm42", 0644, false},
      {"repo/Packages/a.rpm43", 0640, false},
      {"repo/Packages/a.rpm44", 0400, false},
      // Listed, though they look like leftovers: the repository's own files.
      {"repo/Packages/a.rpm11", 0600, false},
      {"repo/Packages/baz-1.0", 0600, false},
      // The suffix is the longest that a 32-bit value without a leading zero
      // can write: these are the temporary files of a.rpm4, a.rpm00 and 1234.
      {"repo/Packages/a.rpm42949672960", 0600, true},
      {"repo/Packages/a.rpm007", 0600, true},
      {"repo/12345", 0600, true},
      // Not the random suffix.
      {"repo/Packages/a.rpm.part", 0600, false},
      {"repo/Packages/a.rpm12x", 0600, false},
      {"repo/7", 0600, false},                 // a suffix without a final name
      {"repo/Packages/a.rpm", 0600, false},    // no suffix
      {"repo/Packages/a.rpm99", 0600, false},  // the running operation's own
      {"outside/d.rpm42", 0600, false},        // outside the repository
      {"elsewhere/c.rpm5", 0600, false},       // behind a linked directory
      {"repomd.xml55", 0600, false},           // beside the repository
  };
  for (const Case& c : cases) MakeFile(root / c.path, c.mode);
  std::vector<Case> outcome = cases;
  // A symbolic link named like a leftover, to a file named like one.
  fs::create_symlink(root / "outside/d.rpm42", repo / "Packages/a.rpm77");
  // A directory that is a link out of the repository.
  fs::create_symlink(root / "elsewhere", repo / "linked");
  // A directory named like a leftover, and a leftover inside it.
  MakeFile(repo / "Packages/a.rpm31/inner.xml9", 0600);
  outcome.push_back({"repo/Packages/a.rpm31/inner.xml9", 0600, true});

  const std::size_t removed =
      removeLeftovers(repo.string(), listed, {(repo / "Packages/a.rpm99").string()});

  ExpectOutcome(root, outcome, removed);
  EXPECT_TRUE(fs::is_symlink(repo / "Packages/a.rpm77"));
  EXPECT_TRUE(fs::is_directory(repo / "Packages/a.rpm31"));
}

TEST(LeftoversTest, ARepositoryNeverMirroredHasNothingToRemove) {
  testsupport::TempDir tmp("leftovers");
  EXPECT_EQ(
      removeLeftovers((fs::path(tmp.path()) / "absent").string(), {"repodata/repomd.xml"}, {}), 0u);
  EXPECT_EQ(removeCacheLeftovers((fs::path(tmp.path()) / "absent").string()), 0u);
}

TEST(LeftoversTest, TheImageCacheLosesOnlyWhatKilledPullsLeft) {
  testsupport::TempDir tmp("leftovers");
  const fs::path& root = tmp.path();
  // Digests whose files end in digits.
  const std::string blob = "sha256_" + std::string(62, 'a') + "12";
  const std::string old_blob = "sha256_" + std::string(62, 'b') + "34";
  const std::string manifest = R"({"schemaVersion":2,"config":{"digest":"sha256:00"},"layers":[]})";
  const std::vector<Case> cases = {
      {"m/docker/v2/blobs/sha256_0123456789", 0600, false},  // not a whole digest plus suffix
      {"m/docker/v2/blobs/" + blob + "4096", 0600, true},
      {"m/docker/v2/blobs/" + blob, 0644, false},
      {"m/docker/v2/blobs/" + old_blob, 0600, false},          // committed by an older version
      {"m/docker/v2/ns/img/blobs/" + blob + "7", 0600, true},  // the older layout
      {"m/docker/v2/ns/img/referrers/" + blob + "31", 0600, true},
      {"m/docker/v2/ns/img/manifests/2/" + blob + "5", 0600, true},
      // A killed manifest download: empty, or cut off.
      {"m/docker/v2/ns/img/manifests/2/1.0.0-1.0830005280", 0600, true, ""},
      {"m/docker/v2/ns/img/manifests/2/2.0.0-1.0123", 0600, true, R"({"schemaVer)"},
      // Tags whose names end in digits: finished files, or an older version's 0600 ones.
      {"m/docker/v2/ns/img/manifests/2/1.0.0-1.0", 0644, false, ""},
      {"m/docker/v2/ns/img/manifests/2/3.0.0-1.0", 0600, false, manifest},
      {"m/docker/v2/top/manifests/2/4.0.0-1.0", 0644, false, manifest},
      {"m/docker/v2/ns/img/other/5.0.0-1.0", 0600, false, ""},  // no manifest directory
      {"m/r/x/repo/Packages/a.rpm5", 0600, false},              // a repository's, not the cache's
  };
  for (const Case& c : cases) MakeFile(root / c.path, c.mode, c.content);
  std::vector<Case> outcome = cases;
  // A leftover outside the cache, reached through a link inside it.
  MakeFile(root / "elsewhere/manifests/2/6.0.0-1.01", 0600, "");
  fs::create_symlink(root / "elsewhere", root / "m/docker/v2/linked");
  outcome.push_back({"elsewhere/manifests/2/6.0.0-1.01", 0600, false});

  ExpectOutcome(root, outcome, removeCacheLeftovers((root / "m").string()));
}

}  // namespace
}  // namespace depotsync::mirror
