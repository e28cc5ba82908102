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
  // Adds every paragraph of a Packages file to the map ("error parsing %s: %s"
  // with the file's Path; packages read before the error stay). A paragraph
  // over deb822::kMaxParagraphBytes, or a Size or Installed-Size outside
  // 0..bounds::kMaxSize, is such an error.
  void ParsePrimary(const File& file, io::Reader& in) override;
  // The Release's SHA256 entries as files under "dists/<suite>", skipping
  // ".diff/Index" entries; those named Packages are primary. A Release without
  // SHA256 lines is read by its SHA512, else SHA1, else MD5Sum lines; one with
  // none of them fails with "release is missing SHA256".
  std::vector<File> Paths() const override;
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

// One line of a Release digest list, laid out as the hexadecimal digest
// (2 × the digest size characters), a separator, the size right-aligned in 16
// characters, a separator, and the path relative to the suite directory.
struct HashLine {
  verify::Bytes digest;
  std::int64_t size = 0;
  std::string path;
};

// Throws Error("line too short"), the conversion's error, or a
// bounds::SizeError for a size outside 0..bounds::kMaxSize.
HashLine parseHash(verify::DigestAlgorithm algorithm, std::string_view line);

}  // namespace depotsync::repository::apt
