// Byte counts and free space against df's own view of the file system; the
// directories made for downloads; the limit on open descriptors.
#include "fsutils/fsutils.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include "errors/error.h"
#include "support/mtls_server.h"
#include "support/temp_dir.h"

namespace depotsync::fsutils {
namespace {

// The unit follows from the exact count, before rounding: 1048575 is still below 1024 * 1024, so
// it stays in KiB and its 1023.999 is shown as 1024.0. Counts below 1024, negative ones included,
// are written as bytes without a decimal.
TEST(ByteCountTest, UnitChangesOnlyAtWholePowersOf1024) {
  const struct {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {1073741823, "1024.0 MiB"},
      {1073741824, "1.0 GiB"},
      {5LL * 1024 * 1024 * 1024 * 1024, "5.0 TiB"},
      {1LL << 50, "1.0 PiB"},
      {1LL << 60, "1.0 EiB"},
      {std::numeric_limits<std::int64_t>::max(), "8.0 EiB"},
      {-5, "-5 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteCount(c.bytes), c.text) << c.bytes;
}

// The value of a ByteCount text in bytes.
double ParseByteCount(const std::string& text) {
  std::istringstream in(text);
  double value = 0;
  std::string unit;
  in >> value >> unit;
  const std::string units = "BKMGTPE";
  // The position of the unit's first letter is the power of 1024: "1.5 KiB" finds K at 1 and gives
  // 1.5 * 1024 = 1536.
  const std::size_t power = units.find(unit[0]);
  return value * std::pow(1024.0, static_cast<double>(power));
}

TEST(FreeSpaceTest, MatchesDfFreeBlocksIncludingReserved) {
  const std::string dir = testsupport::MakeTempDir("fsutils_free");
  const std::string text = FreeSpace(dir);
  const std::string prefix = "\nAvailable disk space under " + dir + ": ";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. It must hold before the prefix is cut off below.
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  // One decimal can be off by 0.05, which is 5% at a shown value of 1.0; the 6% allowed below
  // covers that.
  const double shown = ParseByteCount(text.substr(prefix.size()));
  // Size minus used is what is free, reserved blocks included (df's "Avail" leaves them out).
  std::istringstream df(
      testsupport::RunCommand("df -B1 --output=size,used '" + dir + "' | tail -n 1"));
  double size = 0, used = 0;
  df >> size >> used;
  // The size stays 0 when df printed no number, and the comparison would then mean nothing.
  ASSERT_GT(size, 0);
  // One decimal of the unit, plus what other processes write meanwhile.
  EXPECT_NEAR(shown, size - used, 0.06 * shown + 64.0 * 1024 * 1024) << text;
  testsupport::RunCommand("rmdir '" + dir + "'");
}

TEST(FreeSpaceTest, MissingDirectoryNamesPathAndReason) {
  const std::string missing = "/nonexistent-depotsync-dir/sub";
  try {
    FreeSpace(missing);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot check available space under " + missing +
                                         " due to: No such file or directory");
  }
}

TEST(MakeDirsTest, CreatesMissingParentsAndRefusesAFileInTheWay) {
  testsupport::TempDir dir("fsutils_test");
  const std::string deep = dir.Path("a/b/c");
  // With a umask such as 077 the directories would come out as 0700, so it is cleared to see the
  // mode MakeDirs asks for. It applies to the whole process and is put back before the first check
  // that can leave the test.
  const mode_t old_mask = ::umask(0);
  MakeDirs(deep);
  MakeDirs(deep);  // existing directories are fine
  ::umask(old_mask);
  for (const std::string& made : {dir.Path("a"), dir.Path("a/b"), deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The wider mask also requires the setuid, setgid and sticky bits to be clear.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << made;
  }
  testsupport::WriteFile(dir.Path("file"), "x");
  try {
    MakeDirs(dir.Path("file/sub"));
    FAIL() << "no error";
  } catch (const PathError& e) {
    // The error names the component that is in the way, not the longer path that was asked for.
    EXPECT_EQ(e.path(), dir.Path("file"));
    EXPECT_EQ(e.code(), std::errc::not_a_directory);
  }
}

TEST(OpenFileLimitTest, RaisedTowardsTheWantedCountWithinTheHardLimitAndNeverLowered) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // An unlimited hard limit becomes the largest integer, so that the minimum taken below yields
  // the wanted count.
  const std::uint64_t hard = saved.rlim_max == RLIM_INFINITY
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : static_cast<std::uint64_t>(saved.rlim_max);
  struct rlimit low = saved;
  // Only the soft limit is lowered, because an unprivileged process could not raise the hard one
  // again. Starting at 64 or less makes 200 a real increase.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(OpenFileLimit(), static_cast<std::uint64_t>(low.rlim_cur));

  // A hard limit of 4096 gives 200 here, one of 150 gives 150.
  EXPECT_EQ(RaiseOpenFileLimit(200), std::min<std::uint64_t>(200, hard));
  EXPECT_EQ(RaiseOpenFileLimit(100), std::min<std::uint64_t>(200, hard));  // never lowered
  // Asked for more than the hard limit allows: the hard limit.
  if (hard < std::numeric_limits<std::uint64_t>::max()) {
    EXPECT_EQ(RaiseOpenFileLimit(std::numeric_limits<std::uint64_t>::max()), hard);
  }
  // The limit belongs to the process, so tests that run later in it would inherit the changed
  // value.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace depotsync::fsutils
