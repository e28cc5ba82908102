/*
 * Turns a suite's Release file into the list of files to mirror, and its Packages files into one
 * map of packages. Parse has to succeed first: until then Paths, Aliases and AliasDirectories
 * return nothing and Equal is false. The Release holds its digest lists as raw lines, which Paths
 * and Aliases parse on every call, so a malformed line is reported there and not by Parse. One
 * mutex guards both the Release pointer and the package map; readers of the Release take a shared
 * snapshot and then work without the lock, while ParsePrimary holds it for a whole index.
 */
#include "repository/apt/apt.h"

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include "bounds/bounds.h"
#include "errors/error.h"
#include "repomd/decompress.h"
#include "repository/apt/deb822/parser.h"
#include "repository/apt/inrelease.h"
#include "repository/safe_path.h"
#include "strutil/strutil.h"

namespace depotsync::repository::apt {

HashLine parseHash(verify::DigestAlgorithm algorithm, std::string_view line) {
  // Three fields whatever the padding: archive tools right-align the size in
  // columns of their own width, or separate the fields by one space.
  constexpr std::string_view kBlank = " \t";
  // Cuts the next blank-delimited field off the front of `rest`. At the end of the line both
  // searches give npos, which std::min turns into the remaining length, so a missing field comes
  // out empty instead of throwing.
  auto field = [&](std::string_view& rest) {
    rest.remove_prefix(std::min(rest.find_first_not_of(kBlank), rest.size()));
    const std::size_t end = std::min(rest.find_first_of(kBlank), rest.size());
    std::string_view out = rest.substr(0, end);
    rest.remove_prefix(end);
    return out;
  };
  std::string_view rest = line;
  const std::string_view hex = field(rest);
  const std::string_view size = field(rest);
  // The path is all that remains, so blanks inside it are kept and only those around it go.
  rest = strutil::Trim(rest, kBlank);
  // A missing digest needs no test of its own: fields fill from the left, so the size is then
  // empty too.
  if (size.empty() || rest.empty()) throw Error("line too short");
  // Two characters encode one byte: a 32-byte SHA-256 digest must be written with exactly 64.
  const std::size_t hex_len = 2 * verify::DigestSize(algorithm);
  HashLine out;
  if (hex.size() != hex_len || !verify::HexDecode(hex, out.digest)) {
    throw Error(fmt::format("invalid hexadecimal digest \"{}\"", hex));
  }
  // Kept as written, letter case included, because Aliases builds the by-hash file name from it.
  out.hex = hex;
  if (auto err = deb822::ParseInt64(size, out.size)) throw Error(*err);
  bounds::CheckSize(out.size, "size");
  out.path = rest;
  return out;
}

std::string AptMetadata::MetadataPath() const { return "dists/" + suite_ + "/Release"; }

std::vector<File> AptMetadata::ExtraPaths() const {
  std::vector<File> files(2);
  files[0].Path = "dists/" + suite_ + "/InRelease";
  files[1].Path = "dists/" + suite_ + "/Release.gpg";
  return files;
}

std::vector<std::string> AptMetadata::IndexPaths() const {
  return {"dists/" + suite_ + "/InRelease", MetadataPath(), "dists/" + suite_ + "/Release.gpg"};
}

// Any other path, Release.gpg included, returns without a byte being read from `in`.
void AptMetadata::CheckExtraFile(const File& file, io::Reader& in) const {
  if (file.Path == "dists/" + suite_ + "/InRelease") CheckInRelease(*this, file.Path, in);
}

// The lock covers only the copying of the pointer. The caller's copy keeps that Release alive and
// unchanged even when a later Parse installs another one.
std::shared_ptr<const Release> AptMetadata::release() const {
  std::lock_guard lock(mu_);
  return release_;
}

void AptMetadata::Parse(io::Reader& in) {
  // Filled apart from the held Release and swapped in only after success, so a failure leaves the
  // old one in place and readers never see a half-read one.
  auto release = std::make_shared<Release>();
  try {
    // A Release is a single paragraph with long digest lists, so it gets kMaxReleaseBytes (4 MiB)
    // in place of the parser's default of 1 MiB.
    deb822::Parser parser(in, deb822::kMaxLineLength, kMaxReleaseBytes);
    if (!parser.Parse(*release)) throw Error("EOF");
  } catch (const CancelledError&) {
    // Cancellation is passed on as it is, so that callers can still tell it from a parse error by
    // its type.
    throw;
  } catch (const Error& e) {
    throw Error(fmt::format("error parsing release: {}", e.what()));
  }
  std::lock_guard lock(mu_);
  release_ = std::move(release);
}

// Each object's Date is read under its own lock, one after the other, so two
// objects compared with each other from two threads cannot deadlock.
bool AptMetadata::Equal(const Metadata& other) const {
  const auto* apt_other = dynamic_cast<const AptMetadata*>(&other);
  if (apt_other == nullptr) return false;
  std::shared_ptr<const Release> mine = release();
  // Without a parsed Release there is no Date to compare, so two fresh objects count as different.
  if (mine == nullptr) return false;
  std::shared_ptr<const Release> theirs = apt_other->release();
  return theirs != nullptr && mine->Date == theirs->Date;
}

namespace {

// The digest list whose lines name the suite's files: SHA256 as apt-ftparchive
// writes it by default, else the strongest of the others it can be told to
// write instead. MD5 is accepted for these files as for any metadata file.
std::pair<verify::DigestAlgorithm, const std::vector<std::string>*> releaseDigests(
    const Release& release) {
  using A = verify::DigestAlgorithm;
  // The returned pointer leads into `release`; the caller must hold its shared_ptr for as long as
  // it walks the list.
  if (!release.Sha256.empty()) return {A::kSHA256, &release.Sha256};
  if (!release.Sha512.empty()) return {A::kSHA512, &release.Sha512};
  if (!release.Sha1.empty()) return {A::kSHA1, &release.Sha1};
  if (!release.Md5sum.empty()) return {A::kMD5, &release.Md5sum};
  throw Error("release is missing SHA256");
}

// The compressions an archive tool writes an index in, by suffix.
constexpr std::string_view kCompressions[] = {".xz", ".gz", ".bz2", ".lzma", ".zst", ".lz4"};

// The path of the index that `path` is a compression of (itself when it is none).
std::string_view uncompressed(std::string_view path) {
  for (std::string_view suffix : kCompressions) {
    // The length test keeps a path that is nothing but a suffix from becoming empty. One suffix at
    // most is removed.
    if (path.ends_with(suffix) && path.size() > suffix.size()) {
      return path.substr(0, path.size() - suffix.size());
    }
  }
  return path;
}

// The rank of a Packages index that is read for its packages, by preference;
// -1 for one that is not read (another compression, or another index).
int packagesRank(std::string_view path) {
  const std::string base = Base(path);
  if (base == "Packages") return 0;
  if (base == "Packages.xz") return 1;
  if (base == "Packages.gz") return 2;
  return -1;
}

// Matches the text anywhere after the first character, so "main/binary-amd64/Packages.diff/Index"
// is skipped and so is a compressed form such as "Index.gz" beside it.
bool skipped(const std::string& path) {
  const std::size_t diff = path.find(".diff/Index");
  return diff != std::string::npos && diff > 0;
}

// Gives errors in a digest line the same prefix as those of Parse, since the lines are only taken
// apart after Parse has returned.
HashLine parseListed(verify::DigestAlgorithm algorithm, std::string_view entry) {
  try {
    return parseHash(algorithm, entry);
  } catch (const Error& e) {
    throw Error(fmt::format("error parsing release: {}", e.what()));
  }
}

// Keeps the trailing slash so that callers can append a name directly:
// "dists/stable/main/Packages" gives "dists/stable/main/". A path without a slash gives an empty
// string.
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

std::vector<File> AptMetadata::Paths() const {
  std::shared_ptr<const Release> release = this->release();
  if (release == nullptr) return {};
  const auto [algorithm, entries] = releaseDigests(*release);
  std::vector<File> files;
  for (const std::string& entry : *entries) {
    // The parser stores the text after "SHA256:" on the key's own line as the first list element,
    // which is empty when the entries start on the next line.
    if (entry.empty()) continue;
    HashLine line = parseListed(algorithm, entry);
    if (skipped(line.path)) continue;
    File file;
    file.Path = Clean("dists/" + suite_ + "/" + line.path);
    file.Size = line.size;
    file.Hash = algorithm;
    file.HashValue = std::move(line.digest);
    const int rank = packagesRank(line.path);
    file.Primary = rank >= 0;
    // An index that is not primary has rank -1 and is stored as 0, so Rank means something only
    // together with Primary.
    file.Rank = std::max(rank, 0);
    // For "main/binary-amd64/Packages.gz" in suite "stable" this is
    // "dists/stable/main/binary-amd64/Packages", with Primary true and Rank 2. "Packages.bz2"
    // beside it gets the same Variants but is not primary.
    file.Variants = uncompressed(file.Path);
    files.push_back(std::move(file));
  }
  return files;
}

std::vector<Alias> AptMetadata::Aliases() const {
  std::shared_ptr<const Release> release = this->release();
  if (release == nullptr || !release->AcquireByHash) return {};
  using A = verify::DigestAlgorithm;
  // The names become directory names under "by-hash/", so their spelling is part of the published
  // paths.
  const std::pair<const char*, std::pair<A, const std::vector<std::string>*>> lists[] = {
      {"MD5Sum", {A::kMD5, &release->Md5sum}},
      {"SHA1", {A::kSHA1, &release->Sha1}},
      {"SHA256", {A::kSHA256, &release->Sha256}},
      {"SHA512", {A::kSHA512, &release->Sha512}},
  };
  std::vector<Alias> aliases;
  std::set<std::string> seen;
  for (const auto& [name, list] : lists) {
    for (const std::string& entry : *list.second) {
      if (entry.empty()) continue;
      const HashLine line = parseListed(list.first, entry);
      if (skipped(line.path)) continue;
      Alias alias;
      alias.Of = Clean("dists/" + suite_ + "/" + line.path);
      alias.Path = directoryOf(alias.Of) + "by-hash/" + name + "/" + line.hex;
      // Files with equal content in one directory have the same digest and thus the same by-hash
      // path. The first one listed becomes the target and later ones are dropped.
      if (seen.insert(alias.Path).second) aliases.push_back(std::move(alias));
    }
  }
  return aliases;
}

// Does not look at AcquireByHash: the directories are named even when Aliases returns nothing.
// Each distinct directory yields four entries.
std::vector<std::string> AptMetadata::AliasDirectories() const {
  std::vector<std::string> dirs;
  std::set<std::string> seen;
  for (const File& file : Paths()) {
    const std::string dir = directoryOf(file.Path);
    if (!seen.insert(dir).second) continue;
    for (const char* name : {"MD5Sum", "SHA1", "SHA256", "SHA512"}) {
      dirs.push_back(dir + "by-hash/" + name);
    }
  }
  return dirs;
}

void AptMetadata::ParsePrimary(const File& file, io::Reader& in) {
  // Held until the whole index is read, so several indexes are added one after another and
  // Packages waits meanwhile.
  std::lock_guard lock(mu_);
  std::unique_ptr<io::Reader> index;
  try {
    index = repomd::DecompressIfCompressed(in);
  } catch (const CancelledError&) {
    throw;
  } catch (const Error& e) {
    throw Error(fmt::format("error parsing {}: {}", file.Path, e.what()));
  }
  deb822::Parser parser(*index);
  for (;;) {
    // A fresh record for each paragraph; a reused one would carry over fields that the next
    // paragraph leaves out, and its lists would keep growing.
    apt::Package record;
    try {
      if (!parser.Parse(record)) return;
      bounds::CheckSize(record.Size, "Size");
      bounds::CheckSize(record.InstalledSize, "Installed-Size");
    } catch (const CancelledError&) {
      throw;
    } catch (const Error& e) {
      throw Error(fmt::format("error parsing {}: {}", file.Path, e.what()));
    }
    auto package = std::make_shared<const AptPackage>(record);
    // The old entry has to go first. Emplace would leave it in place, and assigning only the value
    // would leave a key that views the Filename of a released package.
    packages_.erase(package->Filename());
    packages_.emplace(package->Filename(), std::move(package));
  }
}

PackageList AptMetadata::Packages() const {
  std::lock_guard lock(mu_);
  PackageList out;
  out.reserve(packages_.size());
  // The map is ordered by its keys, so the list comes out sorted by Filename. Only pointers are
  // copied.
  for (const auto& [filename, package] : packages_) out.push_back(package);
  return out;
}

std::shared_ptr<AptMetadata> NewMetadata(std::string suite) {
  return std::make_shared<AptMetadata>(std::move(suite));
}

bool IsAptRepository(const std::string& directory) {
  // The overload taking an error code does not throw for a file system error such as a denied
  // access; the answer is then false.
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(directory) / "dists" / "stable" / "Release",
                                 ec);
}

}  // namespace depotsync::repository::apt
