// The run lock of a mirror directory between two open file descriptions, as two
// processes would hold it.
#include "fsutils/run_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace depotsync::fsutils {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RunLockTest, SecondHolderIsRefusedWithThePidUntilTheFirstCloses) {
  testsupport::TempDir dir("run-lock-");
  const fs::path file = dir.path() / kRunLockName;
  // Held by pointer so that the test can end the first holder midway.
  auto first = std::make_unique<RunLock>(dir.path().string());
  ASSERT_TRUE(first->TryLock());
  EXPECT_EQ(contentOf(file), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  // Opening the lock file succeeds while another holder has it; only TryLock is refused.
  RunLock second(dir.path().string());
  EXPECT_FALSE(second.TryLock());
  const RunLockedError held = second.Held();
  // Both holders live in this process, so the pid read back is the test's own.
  EXPECT_EQ(held.pid(), ::getpid());
  EXPECT_EQ(held.dir(), dir.path().string());
  EXPECT_EQ(held.exit_status(), 255);
  EXPECT_STREQ(held.what(), ("another depotsync run (pid " + std::to_string(::getpid()) +
                             ") is using " + dir.path().string())
                                .c_str());

  // Destroying the holder releases the lock, and the second object gets it through the descriptor
  // it already had.
  first.reset();
  EXPECT_TRUE(second.TryLock());
  // The file stays for the next run: all runs lock the same inode.
  EXPECT_TRUE(fs::exists(file));
}

// The pid must be a positive number filling the line: "12x" is not read as 12. TryLock is not
// called, as it would replace the content with a real pid.
TEST(RunLockTest, UnreadablePidIsReportedAsUnknown) {
  testsupport::TempDir dir("run-lock-");
  for (const char* content : {"", "garbage\n", "-4\n", "12x\n"}) {
    // The temporary stream closes at the end of the statement, so the content is in the file
    // before the lock reads it.
    std::ofstream(dir.path() / kRunLockName) << content;
    const RunLock lock(dir.path().string());
    EXPECT_EQ(lock.HolderPid(), std::nullopt) << content;
    EXPECT_STREQ(lock.Held().what(),
                 ("another depotsync run (pid unknown) is using " + dir.path().string()).c_str());
  }
}

TEST(RunLockTest, PlantedNonFilesAtTheNameAreRefusedNotFollowed) {
  testsupport::TempDir dir("run-lock-");
  const fs::path target = dir.path() / "elsewhere";
  const fs::path name = dir.path() / kRunLockName;

  // The link's target does not exist, so an open that followed the link and created the file would
  // leave "elsewhere" behind, which is checked below.
  fs::create_symlink(target, name);
  try {
    RunLock lock(dir.path().string());
    FAIL() << "a symbolic link was opened";
  } catch (const PathError& e) {
    EXPECT_EQ(e.code(), std::errc::too_many_symbolic_link_levels);
  }
  EXPECT_FALSE(fs::exists(target));

  fs::remove(name);
  // A plain open for reading would wait on a FIFO without a writer, so the constructor has to
  // refuse it without blocking.
  ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
  EXPECT_THROW(RunLock(dir.path().string()), PathError);
}

// The constructor opens the lock file but does not create the directory for it.
TEST(RunLockTest, MissingDirectoryIsAPathError) {
  testsupport::TempDir dir("run-lock-");
  try {
    RunLock lock((dir.path() / "absent").string());
    FAIL() << "opened below a missing directory";
  } catch (const PathError& e) {
    EXPECT_TRUE(e.NotExist());
  }
}

}  // namespace
}  // namespace depotsync::fsutils
