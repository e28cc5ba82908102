// The static image-list repository: each version-tagged image becomes one
// package whose files are the image's blobs (its sub-packages), so that the
// engine can keep the latest versions, skip present content and verify
// downloads as it does for other formats.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "oci/manifest.h"
#include "repository/docker/imagelist/imagelist.h"
#include "repository/repository.h"
#include "rpmver/rpmver.h"

namespace depotsync::repository::docker {

inline constexpr char kImageListPath[] = "image_list.json";

// Maps a digest-algorithm name (compared in lower case) to its algorithm:
// "sha256" only; anything else is none.
verify::DigestAlgorithm DigestAlgorithmByName(std::string_view name);

// Splits "algorithm:hex" at its colons into the algorithm name and the value.
// Throws when either side of the colon is missing.
std::pair<std::string, std::string> SplitDigest(const std::string& digest);

// Matches a version tag "X.Y.Z-A.B": the version and the release, or nothing.
std::optional<std::pair<std::string, std::string>> VersionTag(const std::string& tag);

class DockerPackage;
using dockerPackagePtr = std::shared_ptr<const DockerPackage>;

class DockerPackage final : public Package {
 public:
  // An image package: no file of its own, its blobs as sub-packages.
  static dockerPackagePtr Image(rpmver::NEVRA nevra, std::vector<dockerPackagePtr> blobs);
  // A blob package at {image}/blobs/{digest}.
  static dockerPackagePtr Blob(const rpmver::NEVRA& nevra, const oci::Layer& layer);

  bool HasSubPackages() const override { return !subPackages_.empty(); }
  std::pair<verify::DigestAlgorithm, verify::Bytes> Hash() const override;
  std::string HashKey() const override;
  std::int64_t InstalledSize() const override { return installedSize_; }
  bool Less(const Package& other) const override;
  std::string Name() const override { return nevra_.Name; }
  std::int64_t PackageSize() const override { return packageSize_; }
  std::string Path() const override;
  PackageList SubPackages() const override;

  const rpmver::NEVRA& nevra() const { return nevra_; }

 private:
  std::string path_;
  std::string hashType_;
  std::string hashValue_;
  rpmver::NEVRA nevra_;
  std::int64_t installedSize_ = 0;
  std::int64_t packageSize_ = 0;
  std::vector<dockerPackagePtr> subPackages_;
};

// One (image name, tag) pair that points to a manifest.
struct DockerFile {
  std::string name;
  std::string version;
};

class DockerMetadata final : public Metadata {
 public:
  bool Equal(const Metadata& other) const override;
  std::vector<File> ExtraPaths() const override { return {}; }
  std::string MetadataPath() const override { return kImageListPath; }
  PackageList Packages() const override;
  void Parse(io::Reader& in) override;
  void ParsePrimary(const File& file, io::Reader& in) override;
  std::vector<File> Paths() const override;
  std::string OldVersionsKept() const override {
    return "removing old images from docker repositories is not supported";
  }

 private:
  mutable std::mutex mu_;
  std::optional<imagelist::ImageList> imageList_;
  PackageList primary_;
  // Filled by Paths: manifest path -> manifest id, manifest id -> its tags.
  mutable std::map<std::string, std::string> manifestPaths_;
  mutable std::map<std::string, std::vector<DockerFile>> tagManifests_;
  // Manifest ids whose packages are in primary_.
  std::set<std::string> madeFrom_;
};

MetadataPtr NewMetadata();

}  // namespace depotsync::repository::docker
