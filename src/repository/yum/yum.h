// The yum implementation of the repository model: repodata/repomd.xml as the
// top-level file and its "primary" entries as the package lists.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "repomd/primary.h"
#include "repomd/repomd.h"
#include "repository/repository.h"

namespace depotsync::repository::yum {

inline constexpr char kRepoMDPath[] = "repodata/repomd.xml";

// Maps a yum digest name, compared in lower case, to its algorithm: md5, sha,
// sha1, sha224, sha256, sha384, sha512 (every name the repository tools
// write); anything else is none.
verify::DigestAlgorithm DigestAlgorithmByName(std::string_view name);

// One package of a parsed primary file. It refers to the record inside the
// Primary it came from, which the shared pointers returned by Packages keep alive.
class YumPackage final : public Package {
 public:
  explicit YumPackage(const repomd::Package* record) : record_(record) {}

  bool HasSubPackages() const override { return false; }
  std::pair<verify::DigestAlgorithm, verify::Bytes> Hash() const override;
  std::string HashKey() const override { return record_->CheckSum().Value; }
  std::int64_t InstalledSize() const override { return record_->Size().Installed; }
  bool Less(const Package& other) const override;
  std::string Name() const override { return std::string(record_->Name()); }
  std::int64_t PackageSize() const override { return record_->Size().Package; }
  std::string Path() const override;
  PackageList SubPackages() const override { return {}; }

  // The completed version record (see repomd::NEVRA).
  rpmver::NEVRA nevra() const { return repomd::NEVRA(*record_); }

 private:
  const repomd::Package* record_;
};

class YumMetadata final : public Metadata {
 public:
  bool Equal(const Metadata& other) const override;
  // The signature and the key beside repomd.xml, without size or digest.
  std::vector<File> ExtraPaths() const override;
  // repomd.xml, then its signature.
  std::vector<std::string> IndexPaths() const override;
  std::string MetadataPath() const override { return kRepoMDPath; }
  PackageList Packages() const override;
  void Parse(io::Reader& in) override;
  // Replaces the held package list: with several primary files the last one
  // parsed wins.
  void ParsePrimary(const File& file, io::Reader& in) override;
  // Throws for a listed file whose checksum is not hexadecimal, or whose
  // checksum type is not one of DigestAlgorithmByName's ("unsupported checksum
  // type \"T\" of \"PATH\""): such a file could be checked by its size only.
  // An entry without any checksum states no digest (none).
  std::vector<File> Paths() const override;
  // Shares the other yum index's parsed primary file and its package objects.
  bool AdoptPackages(const Metadata& other) override;
  bool SharesPackages(const Metadata& other) const override;

 private:
  struct PackageSet;
  // The packages of primary_, made when first asked for (mu_ held).
  const std::shared_ptr<const PackageSet>& packageSet() const;
  mutable std::mutex mu_;
  std::optional<repomd::RepoMD> repomd_;
  std::shared_ptr<const repomd::Primary> primary_;
  // The packages of primary_, made on the first Packages call after a parse.
  mutable std::shared_ptr<const PackageSet> packages_;
};

MetadataPtr NewMetadata();

// Whether something exists at `directory`/repodata/repomd.xml.
bool IsYumRepository(const std::string& directory);

}  // namespace depotsync::repository::yum
