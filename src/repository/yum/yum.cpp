/*
 * Turns a parsed repomd.xml into a list of files to fetch, and a parsed primary file into package
 * objects. Both parse steps read their input before taking mu_ and lock only to store the result,
 * so a failed read leaves the earlier state in place. Package objects are built on first demand
 * and then shared: the lists handed out, and other indexes that adopt them, point into one set
 * that is not changed after it is built. Until the matching parse has run, the file and package
 * lists are empty and Equal gives false.
 */
#include "repository/yum/yum.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bounds/bounds.h"
#include "errors/error.h"
#include "errors/escape.h"
#include "repository/safe_path.h"
#include "rpmver/rpmver.h"
#include "strutil/strutil.h"

namespace depotsync::repository::yum {

verify::DigestAlgorithm DigestAlgorithmByName(std::string_view name) {
  const std::string lower = strutil::Lower(name);
  using A = verify::DigestAlgorithm;
  if (lower == "md5") return A::kMD5;
  if (lower == "sha" || lower == "sha1") return A::kSHA1;
  if (lower == "sha224") return A::kSHA224;
  if (lower == "sha256") return A::kSHA256;
  if (lower == "sha384") return A::kSHA384;
  if (lower == "sha512") return A::kSHA512;
  // None stands for a missing name as well as an unknown one. Hash passes it on, while Paths tells
  // the two apart by the checksum's text.
  return A::kNone;
}

std::pair<verify::DigestAlgorithm, verify::Bytes> YumPackage::Hash() const {
  repomd::ChecksumRef sum = record_->CheckSum();
  verify::DigestAlgorithm algorithm = DigestAlgorithmByName(sum.Type);
  verify::Bytes raw;
  // An unknown algorithm and undecodable hex end alike, so the result never pairs an algorithm
  // with a half-decoded digest.
  if (algorithm == verify::DigestAlgorithm::kNone || !verify::HexDecode(sum.Value, raw)) {
    return {verify::DigestAlgorithm::kNone, {}};
  }
  return {algorithm, std::move(raw)};
}

bool YumPackage::Less(const Package& other) const {
  const auto* o = dynamic_cast<const YumPackage*>(&other);
  if (o == nullptr) {
    std::fprintf(stderr, "depotsync: yum package compared with a package of another format\n");
    std::abort();
  }
  repomd::NEVRAView a = repomd::CompletedNEVRA(*record_);
  repomd::NEVRAView b = repomd::CompletedNEVRA(*o->record_);
  // The first field that differs decides: epoch 1 with version 1.0 is not less than epoch 0 with
  // version 2.0. Names play no part.
  int c = rpmver::Vercmp(a.Epoch, b.Epoch);
  if (c == 0) c = rpmver::Vercmp(a.Version, b.Version);
  if (c == 0) c = rpmver::Vercmp(a.Release, b.Release);
  return c < 0;
}

std::string YumPackage::Path() const { return Clean(record_->Location()); }

// The yum packages of one Primary, made once and shared by every list that
// Packages hands out (each list holds the set, and so the Primary, alive).
struct YumMetadata::PackageSet {
  std::shared_ptr<const repomd::Primary> primary;
  std::vector<YumPackage> packages;
};

void YumMetadata::Parse(io::Reader& in) {
  repomd::RepoMD md =
      bounds::NamingFile(std::string(kRepoMDPath), [&] { return repomd::ParseRepoMD(in); });
  std::lock_guard lock(mu_);
  repomd_ = std::move(md);
}

std::vector<File> YumMetadata::Paths() const {
  std::lock_guard lock(mu_);
  std::vector<File> files;
  if (!repomd_) return files;
  files.reserve(repomd_->Data.size());
  for (const repomd::Data& d : repomd_->Data) {
    File f;
    f.Path = d.Location.Path;
    f.Size = d.Size;
    if (!verify::HexDecode(d.CheckSum.Value, f.HashValue)) {
      throw Error("encoding/hex: invalid checksum \"" + d.CheckSum.Value + "\" of " +
                  d.Location.Path);
    }
    f.Hash = DigestAlgorithmByName(d.CheckSum.Type);
    // A digest the index states but this program cannot compute would leave
    // the file checked by its size alone: refused, never skipped.
    if (f.Hash == verify::DigestAlgorithm::kNone &&
        (!d.CheckSum.Type.empty() || !d.CheckSum.Value.empty())) {
      throw Error(fmt::format("unsupported checksum type {} of {}", QuoteText(d.CheckSum.Type),
                              QuoteText(d.Location.Path)));
    }
    f.Primary = d.Type == "primary";
    files.push_back(std::move(f));
  }
  return files;
}

std::vector<File> YumMetadata::ExtraPaths() const {
  std::vector<File> files(2);
  files[0].Path = "repodata/repomd.xml.asc";
  files[1].Path = "repodata/repomd.xml.key";
  return files;
}

std::vector<std::string> YumMetadata::IndexPaths() const {
  return {MetadataPath(), "repodata/repomd.xml.asc"};
}

void YumMetadata::ParsePrimary(const File& file, io::Reader& in) {
  auto primary = std::make_shared<const repomd::Primary>(
      bounds::NamingFile(file.Path, [&] { return repomd::ParsePrimary(in, file.Path); }));
  std::lock_guard lock(mu_);
  primary_ = std::move(primary);
  // Drops the set built from the former primary, so the next request builds a new one. Lists
  // already handed out keep the old set and its records alive.
  packages_.reset();
}

const std::shared_ptr<const YumMetadata::PackageSet>& YumMetadata::packageSet() const {
  if (!packages_ && primary_) {
    auto set = std::make_shared<PackageSet>();
    set->primary = primary_;
    const auto& records = primary_->Packages();
    set->packages.reserve(records.size());
    for (const repomd::Package& r : records) {
      // A record whose location ends in .ddf gets no package object, so the list can be shorter
      // than the primary's. The stored pointer stays valid because set->primary holds the records.
      if (!r.Location().ends_with(".ddf")) set->packages.emplace_back(&r);
    }
    packages_ = std::move(set);
  }
  return packages_;
}

PackageList YumMetadata::Packages() const {
  std::lock_guard lock(mu_);
  if (!primary_) return {};
  const std::shared_ptr<const PackageSet>& set = packageSet();
  PackageList list;
  list.reserve(set->packages.size());
  // Each entry points at one package but shares ownership of the whole set, so a single surviving
  // entry keeps the records valid.
  for (const YumPackage& p : set->packages) list.emplace_back(set, &p);
  return list;
}

bool YumMetadata::AdoptPackages(const Metadata& other) {
  const auto* o = dynamic_cast<const YumMetadata*>(&other);
  if (o == nullptr) return false;
  // Must come before the scoped_lock, which would otherwise lock the same std::mutex twice.
  if (o == this) return true;
  std::scoped_lock lock(mu_, o->mu_);
  primary_ = o->primary_;
  // Builds the other index's set now if it has none yet, so both hold the same objects. If the
  // other has no primary, this index's list becomes empty.
  packages_ = o->packageSet();
  return true;
}

bool YumMetadata::SharesPackages(const Metadata& other) const {
  const auto* o = dynamic_cast<const YumMetadata*>(&other);
  if (o == nullptr) return false;
  if (o == this) {
    std::lock_guard lock(mu_);
    return primary_ != nullptr;
  }
  std::scoped_lock lock(mu_, o->mu_);
  // Compares pointers, not contents: two indexes that parsed identical files separately do not
  // share.
  return primary_ != nullptr && primary_ == o->primary_;
}

// Both objects are locked (std::scoped_lock avoids lock-order deadlocks), so
// comparing with an object that another worker is parsing into is not a race.
bool YumMetadata::Equal(const Metadata& other) const {
  const auto* o = dynamic_cast<const YumMetadata*>(&other);
  if (o == nullptr) return false;
  if (o == this) {
    std::lock_guard lock(mu_);
    return repomd_.has_value();
  }
  std::scoped_lock lock(mu_, o->mu_);
  return repomd_.has_value() && o->repomd_.has_value() && o->repomd_->Revision == repomd_->Revision;
}

MetadataPtr NewMetadata() { return std::make_shared<YumMetadata>(); }

bool IsYumRepository(const std::string& directory) {
  std::error_code ec;
  // With the error code argument a failed lookup gives false instead of throwing.
  return std::filesystem::exists(std::filesystem::path(directory) / kRepoMDPath, ec);
}

}  // namespace depotsync::repository::yum
