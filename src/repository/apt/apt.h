// The apt implementation of the repository model: the suite's Release file
// lists the index files with their sizes and digests (SHA-256 as a rule), and the files
// named Packages list the packages. Packages of every parsed Packages file add
// up in one map keyed by Filename.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "repository/apt/package.h"
#include "repository/apt/records.h"
#include "repository/repository.h"

namespace depotsync::repository::apt {

// The most a Release file may hold: real ones list a few thousand index files
// in a few hundred kilobytes.
inline constexpr std::size_t kMaxReleaseBytes = std::size_t{4} << 20;

class AptMetadata final : public Metadata {
 public:
  explicit AptMetadata(std::string suite = "stable") : suite_(std::move(suite)) {}

  // True when both hold a Release and the two Date values are the same instant.
  bool Equal(const Metadata& other) const override;
  // "dists/<suite>/InRelease" and "dists/<suite>/Release.gpg": the signed
  // forms of the Release file, mirrored when the server has them.
  std::vector<File> ExtraPaths() const override;
  // "dists/<suite>/Release".
  std::string MetadataPath() const override;
  // InRelease, Release, Release.gpg: the order in which a commit renames them.
  std::vector<std::string> IndexPaths() const override;
  // An InRelease whose signed text lists other files than the parsed Release
  // throws (CheckInRelease); the detached Release.gpg cannot be tested without
  // the maker's key.
  void CheckExtraFile(const File& file, io::Reader& in) const override;
  const std::string& suite() const { return suite_; }
  PackageList Packages() const override;
  // Reads the Release paragraph; "error parsing release: %s" on any failure,
  // the held Release then unchanged.
  void Parse(io::Reader& in) override;
  // Adds every paragraph of a Packages file (plain, or gzip or xz compressed,
  // told by its magic bytes) to the map ("error parsing %s: %s"
  // with the file's Path; packages read before the error stay). A paragraph
  // over deb822::kMaxParagraphBytes, or a Size or Installed-Size outside
  // 0..bounds::kMaxSize, is such an error.
  void ParsePrimary(const File& file, io::Reader& in) override;
  // The Release's SHA256 entries as files under "dists/<suite>", skipping
  // ".diff/Index" entries. Compressions of one index share its uncompressed
  // path as Variants; Packages, Packages.xz and Packages.gz are primary, ranked
  // in that order. A Release without
  // SHA256 lines is read by its SHA512, else SHA1, else MD5Sum lines; one with
  // none of them fails with "release is missing SHA256".
  std::vector<File> Paths() const override;
  // With "Acquire-By-Hash: yes": for every file of every digest list of the
  // Release (MD5Sum, SHA1, SHA256, SHA512), "by-hash/<list name>/<digest>" in
  // the file's directory, as clients ask for it. Throws like Paths.
  std::vector<Alias> Aliases() const override;
  // "by-hash/<list name>" for each list name in each directory of Paths.
  std::vector<std::string> AliasDirectories() const override;
  std::string OldVersionsKept() const override {
    return "removing old packages from apt repositories is not supported";
  }

 private:
  std::shared_ptr<const Release> release() const;

  mutable std::mutex mu_;
  std::shared_ptr<const Release> release_;
  std::string suite_;
  // Keys view the Filename held by their own package.
  std::map<std::string_view, std::shared_ptr<const AptPackage>> packages_;
};

// A new apt metadata object for `suite` (the mirror always uses "stable").
std::shared_ptr<AptMetadata> NewMetadata(std::string suite = "stable");

// True when something exists at <directory>/dists/stable/Release.
bool IsAptRepository(const std::string& directory);

// One line of a Release digest list: three fields separated by blanks, however
// many: the hexadecimal digest (2 × the digest size characters), the size in
// decimal and the path relative to the suite directory (the rest of the line).
struct HashLine {
  verify::Bytes digest;
  std::string hex;  // the digest as written
  std::int64_t size = 0;
  std::string path;
};

// Throws Error("line too short") for a line without all three fields, the
// digest's or size's conversion error, or a bounds::SizeError for a size
// outside 0..bounds::kMaxSize.
HashLine parseHash(verify::DigestAlgorithm algorithm, std::string_view line);

}  // namespace depotsync::repository::apt
