#include "repository/apt/inrelease.h"

#include <fmt/core.h>

#include <map>
#include <tuple>
#include <vector>

#include "errors/error.h"
#include "errors/escape.h"
#include "repository/apt/apt.h"
#include "strutil/strutil.h"

namespace depotsync::repository::apt {
namespace {

constexpr std::string_view kBegin = "-----BEGIN PGP SIGNED MESSAGE-----";
constexpr std::string_view kSignature = "-----BEGIN PGP SIGNATURE-----";

// The next line of `text` from `pos` without its line break (a CR before the
// line feed too); advances `pos` past it. False at the end.
bool nextLine(std::string_view text, std::size_t& pos, std::string_view& line) {
  if (pos >= text.size()) return false;
  std::size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  line = text.substr(pos, end - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = end + 1;
  return true;
}

std::string readBounded(io::Reader& in, const std::string& path) {
  std::string text;
  char buf[16384];
  for (;;) {
    const std::size_t n = in.Read(buf, sizeof buf);
    if (n == 0) return text;
    text.append(buf, n);
    if (text.size() > kMaxReleaseBytes) {
      throw Error(fmt::format("{} is larger than {} bytes", path, kMaxReleaseBytes));
    }
  }
}

using Listing =
    std::map<std::string, std::tuple<std::int64_t, verify::DigestAlgorithm, verify::Bytes>>;

Listing listing(const AptMetadata& md) {
  Listing out;
  for (File& file : md.Paths()) {
    out[file.Path] = {file.Size, file.Hash, std::move(file.HashValue)};
  }
  return out;
}

// The first path that one listing has and the other lacks or states otherwise.
std::string firstDifference(const Listing& a, const Listing& b) {
  for (const auto& [path, entry] : a) {
    auto it = b.find(path);
    if (it == b.end() || it->second != entry) return path;
  }
  for (const auto& [path, entry] : b) {
    if (!a.contains(path)) return path;
  }
  return {};
}

}  // namespace

std::string SignedText(std::string_view message) {
  // Trailing spaces and tabs are not part of a cleartext line.
  std::size_t pos = 0;
  std::string_view line;
  // Blank lines before the header are tolerated, as by gpg.
  do {
    if (!nextLine(message, pos, line)) throw Error("not a cleartext-signed message");
  } while (strutil::TrimRight(line).empty());
  if (strutil::TrimRight(line) != kBegin) throw Error("not a cleartext-signed message");
  // Armor headers ("Hash: SHA512") up to the empty line.
  for (;;) {
    if (!nextLine(message, pos, line)) throw Error("not a cleartext-signed message");
    if (strutil::TrimRight(line).empty()) break;
  }
  std::string text;
  for (;;) {
    if (!nextLine(message, pos, line)) throw Error("not a cleartext-signed message");
    if (strutil::TrimRight(line) == kSignature) return text;
    if (line.starts_with("- ")) line.remove_prefix(2);
    text.append(strutil::TrimRight(line));
    text.push_back('\n');
  }
}

void CheckInRelease(const AptMetadata& release, const std::string& path, io::Reader& in) {
  const std::string message = readBounded(in, path);
  AptMetadata signed_md(release.suite());
  try {
    const std::string text = SignedText(message);
    io::StringReader reader(text);
    signed_md.Parse(reader);
  } catch (const CancelledError&) {
    throw;
  } catch (const Error& e) {
    throw Error(fmt::format("{}: {}", path, e.what()));
  }
  Listing signed_files, release_files;
  try {
    signed_files = listing(signed_md);
  } catch (const Error& e) {
    throw Error(fmt::format("{}: {}", path, e.what()));
  }
  release_files = listing(release);
  const std::string differs = firstDifference(signed_files, release_files);
  if (!differs.empty()) {
    throw Error(fmt::format("{} does not list the same files as the Release file: {} differs", path,
                            QuoteText(differs)));
  }
}

}  // namespace depotsync::repository::apt
