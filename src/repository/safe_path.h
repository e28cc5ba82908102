// Lexical path helpers for paths that come from a repository index. An index is
// outside input: a package location or metadata file name such as "../../etc/x"
// or "/etc/x" must never reach the file system. Every caller that turns an index
// path into a file-system path goes through SafeJoin (or SafeRelativePath), so
// the containment rule lives here and nowhere else.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

namespace depotsync::repository {

// The shortest lexically equivalent "/"-separated path: repeated slashes folded,
// "." elements dropped, ".." elements resolved against the element before them
// ("a/./b/../c" gives "a/c"). An empty path gives ".". Symbolic links are not
// looked at.
std::string Clean(std::string_view path);

// The last element of a path after trailing slashes are removed ("." for an
// empty path, "/" for a path of slashes only).
std::string Base(std::string_view path);

// An index path that would leave the repository root, is absolute, empty, or
// holds a NUL byte. what() is "unsafe path \"<path>\": <reason>", the path
// written by QuoteText (errors/escape.h): a NUL byte as \x00.
class UnsafePathError : public Error {
 public:
  UnsafePathError(std::string path, std::string_view reason);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The cleaned form of a relative index path; throws UnsafePathError when the
// path is absolute, empty (cleans to "."), holds a NUL byte, or climbs above
// its root after cleaning ("../x", "a/../../x").
std::string SafeRelativePath(std::string_view path);

// `root` joined with the cleaned `relative` path, which must pass
// SafeRelativePath. The result always lies lexically inside `root`.
std::string SafeJoin(std::string_view root, std::string_view relative);

}  // namespace depotsync::repository
