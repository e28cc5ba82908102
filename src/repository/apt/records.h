// The two deb822 paragraph records of an apt repository: the suite's Release
// file and one package of a Packages file. Keys reach fields by the deb822 name
// rule (Valid-Until fills ValidUntil, SHA256 fills Sha256).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "repository/apt/deb822/parser.h"

namespace depotsync::repository::apt {

struct Release {
  std::string Origin;
  std::string Label;
  std::string Suite;
  std::string Codename;
  std::string Changelogs;
  deb822::Time Date{};
  deb822::Time ValidUntil{};
  bool AcquireByHash = false;
  std::string Architectures;
  std::string Components;
  std::string Description;
  std::vector<std::string> Md5sum;
  std::vector<std::string> Sha1;
  std::vector<std::string> Sha256;  // digest lines, the key's own (empty) value first
  std::vector<std::string> Sha512;

  static std::span<const deb822::Field<Release>> Deb822Fields();
};

struct Package {
  std::string Package;  // the package name
  std::string Version;  // the Debian version
  std::string Architecture;
  bool Essential = false;
  std::string Maintainer;
  std::string OriginalMaintainer;
  std::int64_t Size = 0;  // of the package file, bytes
  std::int64_t InstalledSize = 0;
  std::string Section;
  std::string Priority;
  std::string Homepage;
  std::string Description;
  std::string Filename;  // relative to the repository root, as written
  std::string Sha256;    // hexadecimal
  std::string Sha1;
  std::string Md5sum;
  std::string Sha512;
  std::string PreDepends;
  std::string Depends;
  std::string Recommends;
  std::string Suggests;
  std::string Conflicts;
  std::string Replaces;

  static std::span<const deb822::Field<apt::Package>> Deb822Fields();
};

}  // namespace depotsync::repository::apt
