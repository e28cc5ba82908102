#include "repository/apt/package.h"

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "errors/error.h"
#include "repository/apt/debver.h"
#include "repository/safe_path.h"

namespace depotsync::repository::apt {

namespace {

// The digest a package is checked by: SHA256 as apt-ftparchive writes it by
// default, else the others it can be told to write instead.
std::pair<verify::DigestAlgorithm, const std::string*> packageDigest(const apt::Package& record) {
  using A = verify::DigestAlgorithm;
  if (!record.Sha256.empty()) return {A::kSHA256, &record.Sha256};
  if (!record.Sha512.empty()) return {A::kSHA512, &record.Sha512};
  if (!record.Sha1.empty()) return {A::kSHA1, &record.Sha1};
  if (!record.Md5sum.empty()) return {A::kMD5, &record.Md5sum};
  return {A::kSHA256, &record.Sha256};
}

}  // namespace

AptPackage::AptPackage(const apt::Package& record)
    : size_(record.Size), installed_size_(record.InstalledSize) {
  const auto [algorithm, digest] = packageDigest(record);
  digest_algorithm_ = algorithm;
  const std::string* parts[kCount] = {&record.Package, &record.Version, &record.Architecture,
                                      &record.Filename, digest};
  std::size_t total = 0;
  for (const std::string* part : parts) total += part->size();
  if (total > UINT32_MAX) throw Error("package record too large");
  text_.reserve(total);
  for (int i = 0; i < kCount; ++i) {
    text_ += *parts[i];
    ends_[i] = static_cast<std::uint32_t>(text_.size());
  }
}

std::pair<verify::DigestAlgorithm, verify::Bytes> AptPackage::Hash() const {
  verify::Bytes digest;
  if (!verify::HexDecode(field(kDigest), digest)) return {verify::DigestAlgorithm::kNone, {}};
  return {digest_algorithm_, std::move(digest)};
}

bool AptPackage::Less(const repository::Package& other) const {
  // AptPackage is final, so an exact type test suffices and is cheaper than a
  // dynamic_cast in the comparisons of Latest.
  if (typeid(other) != typeid(AptPackage)) {
    std::fputs("apt package compared with a package of another format\n", stderr);
    std::abort();
  }
  return DebVerCmp(Version(), static_cast<const AptPackage&>(other).Version()) < 0;
}

std::string AptPackage::Path() const { return Clean(Filename()); }

}  // namespace depotsync::repository::apt
