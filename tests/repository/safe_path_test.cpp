/*
 * Checks the path helpers that keep repository files under their root. Clean reduces a path, Base
 * takes its last element, SafeRelativePath returns the reduced form or throws UnsafePathError, and
 * SafeJoin applies the same refusal before putting the root in front. Most tests walk a table of
 * inputs with the exact text expected back, so a change in any normalisation rule shows up as a
 * named row.
 */
#include "repository/safe_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace depotsync::repository {
namespace {

struct PathCase {
  std::string in, out;
};

// A ".." removes the element before it. In "a/b/../../.." the first two cancel b and a, and the
// third has nothing left to cancel, so ".." remains. In a rooted path such as "/../etc/x" the
// surplus ".." is dropped, and a path reduced to nothing becomes ".".
TEST(Clean, IsLexical) {
  for (const PathCase& c : std::vector<PathCase>{{"", "."},
                                                 {".", "."},
                                                 {"a/./b/../c", "a/c"},
                                                 {"./Packages/a.rpm", "Packages/a.rpm"},
                                                 {"a//b///c/", "a/b/c"},
                                                 {"a/b/../../..", ".."},
                                                 {"../../etc/x", "../../etc/x"},
                                                 {"/../etc/x", "/etc/x"},
                                                 {"/", "/"},
                                                 {"//a/", "/a"},
                                                 {"a/../b/..", "."},
                                                 {"..a/b", "..a/b"},
                                                 // already clean, or nearly
                                                 {"Packages/a/b-1.0.rpm", "Packages/a/b-1.0.rpm"},
                                                 {"/a/b", "/a/b"},
                                                 {"a/.b/..c", "a/.b/..c"},
                                                 {"..", ".."},
                                                 {"a/.", "a"},
                                                 {"a/b/", "a/b"}}) {
    EXPECT_EQ(Clean(c.in), c.out) << c.in;
  }
}

TEST(Base, IsTheLastElement) {
  for (const PathCase& c : std::vector<PathCase>{{"", "."},
                                                 {"main/binary-amd64/Packages", "Packages"},
                                                 {"Packages/", "Packages"},
                                                 {"/", "/"},
                                                 {"a", "a"}}) {
    EXPECT_EQ(Base(c.in), c.out) << c.in;
  }
}

// The outcome decides, not the mere presence of "..": "a/b/../../c" climbs back to the root and
// ends as "c". A name that only begins with two dots is an ordinary name.
TEST(SafeRelativePath, KeepsPathsInsideTheRoot) {
  for (const PathCase& c :
       std::vector<PathCase>{{"pool/main/a/a_1.0_all.deb", "pool/main/a/a_1.0_all.deb"},
                             {"./pool//x/../a.deb", "pool/a.deb"},
                             {"a/b/../../c", "c"},
                             {"..hidden/file", "..hidden/file"}}) {
    EXPECT_EQ(SafeRelativePath(c.in), c.out) << c.in;
  }
}

// "a/.." names the root itself and is reported as an empty path, just like "".
TEST(SafeRelativePath, RefusesPathsThatLeaveTheRoot) {
  struct Case {
    std::string in, reason;
  };
  for (const Case& c : std::vector<Case>{{"../../etc/x", "leaves the repository root"},
                                         {"..", "leaves the repository root"},
                                         {"a/../../x", "leaves the repository root"},
                                         {"pool/../../../etc/passwd", "leaves the repository root"},
                                         {"/etc/x", "absolute paths are not allowed"},
                                         {"//etc/x", "absolute paths are not allowed"},
                                         {"", "empty path"},
                                         {"a/..", "empty path"}}) {
    try {
      SafeRelativePath(c.in);
      ADD_FAILURE() << "accepted " << c.in;
    } catch (const UnsafePathError& e) {
      // The exception carries the path as it was given, not its cleaned form.
      EXPECT_EQ(e.path(), c.in);
      EXPECT_EQ(std::string(e.what()), "unsafe path \"" + c.in + "\": " + c.reason);
    }
  }
}

TEST(SafeRelativePath, EscapesTheMessage) {
  try {
    // The length 9 is needed because the text holds a NUL byte; without it the string would stop
    // after "a".
    SafeRelativePath(std::string("a\0b\n\"/..\\", 9));
    FAIL() << "accepted";
  } catch (const UnsafePathError& e) {
    EXPECT_EQ(e.path(), std::string("a\0b\n\"/..\\", 9));
    EXPECT_STREQ(e.what(), "unsafe path \"a\\x00b\\x0a\\\"/..\\\\\": contains a NUL byte");
  }
}

TEST(SafeJoin, JoinsOnlyContainedPaths) {
  EXPECT_EQ(SafeJoin("/srv/mirror", "dists/stable/Release"), "/srv/mirror/dists/stable/Release");
  EXPECT_EQ(SafeJoin("/srv/mirror/", "./pool/a.deb"), "/srv/mirror/pool/a.deb");
  // With an empty root the result stays relative and gains no leading slash.
  EXPECT_EQ(SafeJoin("", "pool/a.deb"), "pool/a.deb");
  EXPECT_THROW(SafeJoin("/srv/mirror", "../other/a.deb"), UnsafePathError);
  EXPECT_THROW(SafeJoin("/srv/mirror", "/etc/passwd"), UnsafePathError);
}

}  // namespace
}  // namespace depotsync::repository
