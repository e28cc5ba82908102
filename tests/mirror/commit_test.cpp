// The committer of new package files: the group size a descriptor limit allows,
// files added from several workers all put into place with their content and
// mode, whatever the group size, and what a failing flush or rename leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "mirror/package_transfer.h"
#include "support/faulty_disk.h"
#include "support/mtls_server.h"
#include "support/temp_dir.h"
#include "transaction/journal/journal.h"

namespace depotsync::mirror {
namespace {

TEST(PackageFileCommitterTest, GroupSizeIsAQuarterOfTheDescriptorsWithinBounds) {
  const struct {
    std::uint64_t open_files;
    std::size_t group_size;
  } cases[] = {
      {0, PackageFileCommitter::kGroupMin},
      {40, PackageFileCommitter::kGroupMin},
      {1024, 256},
      {16384, PackageFileCommitter::kGroupMax},
      {std::numeric_limits<std::uint64_t>::max(), PackageFileCommitter::kGroupMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PackageFileCommitter::GroupSizeFor(c.open_files), c.group_size) << c.open_files;
  }
}

TEST(PackageFileCommitterTest, EveryAddedFileIsInPlaceWithItsContentAndModeAfterFinish) {
  constexpr int kWorkers = 2;
  constexpr int kFilesEach = 25;
  auto nameOf = [](int worker, int i) {
    return "p/" + std::to_string(worker) + "-" + std::to_string(i) + ".rpm";
  };
  for (const std::size_t group_size : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    SCOPED_TRACE(group_size);
    testsupport::TempDir dir("commit_test");
    {
      PackageFileCommitter committer(group_size);
      std::vector<std::thread> workers;
      for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
          for (int i = 0; i < kFilesEach; ++i) {
            const std::string name = nameOf(w, i);
            auto file = transaction::atomic::Open(dir.Path(name), {.sync_data = false});
            file->ChpermsOnCommit(0644);
            file->WriteString(name);
            committer.Add(file, name);
          }
        });
      }
      for (std::thread& t : workers) t.join();
      committer.Finish();
    }
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path("p"))) {
      (void)entry;
      ++entries;
    }
    EXPECT_EQ(entries, std::size_t{kWorkers * kFilesEach});  // no temporary file is left
    for (int w = 0; w < kWorkers; ++w) {
      for (int i = 0; i < kFilesEach; ++i) {
        const std::string name = nameOf(w, i);
        EXPECT_EQ(testsupport::ReadFile(dir.Path(name)), name);
        struct stat st {};
        ASSERT_EQ(::stat(dir.Path(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
      }
    }
  }
}

using testsupport::FaultyDisk;

// The regular files below `dir`, relative to it, sorted.
std::vector<std::string> Tree(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      names.push_back(std::filesystem::relative(entry.path(), dir).string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A flush that fails abandons every file of the group on that file system; a
// rename that fails abandons its file, and the files renamed before it stay
// (new package files may appear before the index names them). Finish reports
// the first failure; no temporary file is left. The run then leaves its
// journal's transaction by that error, so the previous index and the files
// that were there stay as they were.
TEST(PackageFileCommitterTest, AFailingFlushOrRenameAbandonsItsFilesAndReportsTheFirstError) {
  using Call = FaultyDisk::Call;
  constexpr int kAll = std::numeric_limits<int>::max();
  const struct {
    Call call;
    int error;
    int succeed;                // calls of that kind that go through first
    int fail;                   // calls that fail then
    const char* op;             // of the first error
    const char* path;           // the file it names
    std::vector<int> in_place;  // the files (in the order added) in place afterwards
  } cases[] = {
      {Call::kSyncFileSystem, EIO, 0, kAll, "syncfs", "p/0.rpm", {}},
      {Call::kSyncFileSystem, ENOSPC, 0, kAll, "syncfs", "p/0.rpm", {}},
      {Call::kRename, EROFS, 0, kAll, "rename", "p/0.rpm", {}},
      {Call::kRename, ENOSPC, 1, kAll, "rename", "p/1.rpm", {0}},
      {Call::kRename, EIO, 2, kAll, "rename", "p/2.rpm", {0, 1}},
      // One failed rename costs only its own file.
      {Call::kRename, EIO, 1, 1, "rename", "p/1.rpm", {0, 2}},
  };
  constexpr std::size_t kFiles = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << FaultyDisk::Name(c.call) << " after " << c.succeed
                                    << ", failing " << c.fail << ": " << std::strerror(c.error));
    testsupport::TempDir dir("commit_test");
    transaction::atomic::WriteFile(dir.Path("repodata/repomd.xml"), "old index", 0644);
    transaction::atomic::WriteFile(dir.Path("p/old.rpm"), "old package", 0644);
    FaultyDisk disk(c.call, c.error, c.succeed, c.fail);
    transaction::journal::Journal journal;
    try {
      transaction::journal::Transaction run(journal);
      journal.Create(dir.Path("repodata/repomd.xml"))->WriteString("new index");
      PackageFileCommitter committer(kFiles, disk);
      for (std::size_t i = 0; i < kFiles; ++i) {
        const std::string name = "p/" + std::to_string(i) + ".rpm";
        auto file = transaction::atomic::Open(dir.Path(name), {.sync_data = false, .disk = &disk});
        file->ChpermsOnCommit(0644);
        file->WriteString(name);
        committer.Add(file, name);
      }
      committer.Finish();
      run.Commit();
      FAIL() << "the files were committed";
    } catch (const PathError& e) {
      EXPECT_EQ(e.op(), c.op);
      EXPECT_NE(e.path().find(dir.Path(c.path)), std::string::npos) << e.path();
      EXPECT_EQ(e.code(), std::error_code(c.error, std::generic_category()));
    }
    std::vector<std::string> expected = {"p/old.rpm", "repodata/repomd.xml"};
    for (const int i : c.in_place) {
      const std::string name = "p/" + std::to_string(i) + ".rpm";
      expected.push_back(name);
      EXPECT_EQ(testsupport::ReadFile(dir.Path(name)), name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Tree(dir.path()), expected) << "no temporary file is left";
    EXPECT_EQ(testsupport::ReadFile(dir.Path("repodata/repomd.xml")), "old index");
    EXPECT_EQ(testsupport::ReadFile(dir.Path("p/old.rpm")), "old package");
  }
}

}  // namespace
}  // namespace depotsync::mirror
