/*
 * Supplies the tables that pair deb822 field names with the members of Release and Package, so
 * that either record can be filled from a table instead of by code for each key. Each table is
 * built on the first call and shared by later ones.
 */
#include "repository/apt/records.h"

#include <array>

namespace depotsync::repository::apt {

std::span<const deb822::Field<Release>> Release::Deb822Fields() {
  using R = Release;
  // A new entry needs the count raised too, as std::array rejects surplus initializers.
  static const std::array<deb822::Field<R>, 15> kFields = {{
      {"Origin", &R::Origin},
      {"Label", &R::Label},
      {"Suite", &R::Suite},
      {"Codename", &R::Codename},
      {"Changelogs", &R::Changelogs},
      {"Date", &R::Date},
      {"ValidUntil", &R::ValidUntil},
      {"AcquireByHash", &R::AcquireByHash},
      {"Architectures", &R::Architectures},
      {"Components", &R::Components},
      {"Description", &R::Description},
      {"Md5sum", &R::Md5sum},
      {"Sha1", &R::Sha1},
      {"Sha256", &R::Sha256},
      {"Sha512", &R::Sha512},
  }};
  // The span does not own the entries; it stays valid because kFields has static storage.
  return kFields;
}

// Inside the body the plain name Package finds the string member, so the record type has to be
// written apt::Package.
std::span<const deb822::Field<apt::Package>> Package::Deb822Fields() {
  using R = apt::Package;
  static const std::array<deb822::Field<R>, 23> kFields = {{
      {"Package", &R::Package},
      {"Version", &R::Version},
      {"Architecture", &R::Architecture},
      {"Essential", &R::Essential},
      {"Maintainer", &R::Maintainer},
      {"OriginalMaintainer", &R::OriginalMaintainer},
      {"Size", &R::Size},
      {"InstalledSize", &R::InstalledSize},
      {"Section", &R::Section},
      {"Priority", &R::Priority},
      {"Homepage", &R::Homepage},
      {"Description", &R::Description},
      {"Filename", &R::Filename},
      {"Sha256", &R::Sha256},
      {"Sha1", &R::Sha1},
      {"Md5sum", &R::Md5sum},
      {"Sha512", &R::Sha512},
      {"PreDepends", &R::PreDepends},
      {"Depends", &R::Depends},
      {"Recommends", &R::Recommends},
      {"Suggests", &R::Suggests},
      {"Conflicts", &R::Conflicts},
      {"Replaces", &R::Replaces},
  }};
  return kFields;
}

}  // namespace depotsync::repository::apt
