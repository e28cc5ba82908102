#include "repository/apt/apt.h"

#include <fmt/core.h>

#include <filesystem>

#include "bounds/bounds.h"
#include "errors/error.h"
#include "repository/apt/deb822/parser.h"
#include "repository/apt/inrelease.h"
#include "repository/safe_path.h"

namespace depotsync::repository::apt {

HashLine parseHash(verify::DigestAlgorithm algorithm, std::string_view line) {
  const std::size_t hex_len = 2 * verify::DigestSize(algorithm);
  if (line.size() < hex_len + 18) throw Error("line too short");
  HashLine out;
  std::string_view hex = line.substr(0, hex_len);
  if (!verify::HexDecode(hex, out.digest)) {
    throw Error(fmt::format("invalid hexadecimal digest \"{}\"", hex));
  }
  std::string_view size = line.substr(hex_len + 1, 16);
  size.remove_prefix(std::min(size.find_first_not_of(' '), size.size()));
  if (auto err = deb822::ParseInt64(size, out.size)) throw Error(*err);
  bounds::CheckSize(out.size, "size");
  out.path = line.substr(hex_len + 18);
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

void AptMetadata::CheckExtraFile(const File& file, io::Reader& in) const {
  if (file.Path == "dists/" + suite_ + "/InRelease") CheckInRelease(*this, file.Path, in);
}

std::shared_ptr<const Release> AptMetadata::release() const {
  std::lock_guard lock(mu_);
  return release_;
}

void AptMetadata::Parse(io::Reader& in) {
  auto release = std::make_shared<Release>();
  try {
    deb822::Parser parser(in, deb822::kMaxLineLength, kMaxReleaseBytes);
    if (!parser.Parse(*release)) throw Error("EOF");
  } catch (const CancelledError&) {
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
  if (!release.Sha256.empty()) return {A::kSHA256, &release.Sha256};
  if (!release.Sha512.empty()) return {A::kSHA512, &release.Sha512};
  if (!release.Sha1.empty()) return {A::kSHA1, &release.Sha1};
  if (!release.Md5sum.empty()) return {A::kMD5, &release.Md5sum};
  throw Error("release is missing SHA256");
}

}  // namespace

std::vector<File> AptMetadata::Paths() const {
  std::shared_ptr<const Release> release = this->release();
  if (release == nullptr) return {};
  const auto [algorithm, entries] = releaseDigests(*release);
  std::vector<File> files;
  for (const std::string& entry : *entries) {
    if (entry.empty()) continue;
    HashLine line;
    try {
      line = parseHash(algorithm, entry);
    } catch (const Error& e) {
      throw Error(fmt::format("error parsing release: {}", e.what()));
    }
    std::size_t diff = line.path.find(".diff/Index");
    if (diff != std::string::npos && diff > 0) continue;
    File file;
    file.Path = Clean("dists/" + suite_ + "/" + line.path);
    file.Size = line.size;
    file.Hash = algorithm;
    file.HashValue = std::move(line.digest);
    file.Primary = Base(line.path) == "Packages";
    files.push_back(std::move(file));
  }
  return files;
}

void AptMetadata::ParsePrimary(const File& file, io::Reader& in) {
  std::lock_guard lock(mu_);
  deb822::Parser parser(in);
  for (;;) {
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
    packages_.erase(package->Filename());
    packages_.emplace(package->Filename(), std::move(package));
  }
}

PackageList AptMetadata::Packages() const {
  std::lock_guard lock(mu_);
  PackageList out;
  out.reserve(packages_.size());
  for (const auto& [filename, package] : packages_) out.push_back(package);
  return out;
}

std::shared_ptr<AptMetadata> NewMetadata(std::string suite) {
  return std::make_shared<AptMetadata>(std::move(suite));
}

bool IsAptRepository(const std::string& directory) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(directory) / "dists" / "stable" / "Release",
                                 ec);
}

}  // namespace depotsync::repository::apt
