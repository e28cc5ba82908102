/*
 * Cleans slash-separated paths and refuses those that would leave a root directory. SafeJoin
 * passes its relative part through SafeRelativePath, which tests the output of Clean, and a
 * refusal is thrown as UnsafePathError. Only the text of a path is examined; the file system is
 * not consulted.
 */
#include "repository/safe_path.h"

#include <vector>

#include "errors/escape.h"

namespace depotsync::repository {
namespace {

// Whether Clean would return `path` unchanged: no empty, "." or ".." element
// (a lone "/" aside). Index paths mostly are, and are then only copied.
bool alreadyClean(std::string_view path) {
  if (path == "/") return true;
  // Skipping the leading slash keeps the empty element before it from counting. A trailing slash
  // still gives an empty last part, so "a/" is rebuilt by Clean.
  std::size_t start = path.starts_with('/') ? 1 : 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view part =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  if (alreadyClean(path)) return std::string(path);
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the element before it unless that is a kept "..". With nothing to remove, a
      // rooted path drops it and a relative one keeps it: "/../a" becomes "/a", and "a/../../b"
      // becomes "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Reached with nothing left only for relative paths such as "a/..", since a rooted one has at
  // least its slash.
  if (out.empty()) return ".";
  return out;
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

UnsafePathError::UnsafePathError(std::string path, std::string_view reason)
    : Error("unsafe path " + QuoteText(path) + ": " + std::string(reason)),
      path_(std::move(path)) {}

std::string SafeRelativePath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    throw UnsafePathError(std::string(path), "contains a NUL byte");
  }
  if (!path.empty() && path.front() == '/') {
    throw UnsafePathError(std::string(path), "absolute paths are not allowed");
  }
  std::string cleaned = Clean(path);
  if (cleaned == ".") throw UnsafePathError(std::string(path), "empty path");
  // After Clean, a relative path can hold ".." only at its front, so testing the start is enough.
  // Including the slash lets a name such as "..data" through.
  if (cleaned == ".." || cleaned.starts_with("../")) {
    throw UnsafePathError(std::string(path), "leaves the repository root");
  }
  return cleaned;
}

std::string SafeJoin(std::string_view root, std::string_view relative) {
  // Checked before the root is looked at, so an empty root does not bypass the refusal.
  std::string rel = SafeRelativePath(relative);
  if (root.empty()) return rel;
  std::string out(root);
  if (out.back() != '/') out += '/';
  out += rel;
  return out;
}

}  // namespace depotsync::repository
