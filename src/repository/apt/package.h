// One package of an apt repository as the mirroring engine sees it. Only the
// fields that its operations use are kept, packed into one buffer, so that an
// index of 100,000 packages stays small.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "repository/apt/records.h"
#include "repository/repository.h"

namespace depotsync::repository::apt {

class AptPackage final : public repository::Package {
 public:
  explicit AptPackage(const apt::Package& record);

  bool HasSubPackages() const override { return false; }
  // The strongest digest the paragraph states (SHA256, else SHA512, SHA1,
  // MD5sum, which the download check refuses) decoded; (none, empty) when it is
  // not hexadecimal. A paragraph without any digest gives SHA-256 and an empty
  // value, which no file matches.
  std::pair<verify::DigestAlgorithm, verify::Bytes> Hash() const override;
  // That digest as written.
  std::string HashKey() const override { return std::string(field(kDigest)); }
  std::int64_t InstalledSize() const override { return installed_size_; }
  // DebVerCmp of the versions is negative; `other` must be an AptPackage.
  bool Less(const repository::Package& other) const override;
  std::string Name() const override { return std::string(field(kName)); }
  std::int64_t PackageSize() const override { return size_; }
  // `Filename` lexically cleaned.
  std::string Path() const override;
  PackageList SubPackages() const override { return {}; }

  std::string_view Version() const { return field(kVersion); }
  std::string_view Architecture() const { return field(kArchitecture); }
  std::string_view Filename() const { return field(kFilename); }

 private:
  enum Index { kName, kVersion, kArchitecture, kFilename, kDigest, kCount };
  std::string_view field(Index i) const {
    std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }

  std::string text_;  // the kept strings, one after the other
  std::array<std::uint32_t, kCount> ends_{};
  std::int64_t size_;
  std::int64_t installed_size_;
  verify::DigestAlgorithm digest_algorithm_;
};

}  // namespace depotsync::repository::apt
