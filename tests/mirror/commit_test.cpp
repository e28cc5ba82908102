// The committer of new package files: the group size a descriptor limit allows,
// and files added from several workers all put into place with their content
// and mode, whatever the group size.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "mirror/package_transfer.h"
#include "support/mtls_server.h"
#include "support/temp_dir.h"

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

}  // namespace
}  // namespace depotsync::mirror
