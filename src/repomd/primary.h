// The primary file of a yum repository: the package list, kept compact. A
// 100,000-package index is held in a few tens of megabytes: each package's text
// fields live in one block of an append-only arena owned by the Primary, and
// dependency entries (mostly the same few thousand library names across a
// whole distribution) are stored once and referenced by number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io/io.h"
#include "repomd/xml_pieces.h"
#include "rpmver/rpmver.h"

namespace depotsync::repomd {

// One "entry" of a "requires" or "provides" list.
struct Entry {
  std::string Name;
  std::string Sign;
  std::string Version;
  bool operator==(const Entry&) const = default;
};

// The "version" element: attributes "epoch", "ver", "rel" and the text.
struct VersionRef {
  std::string_view Epoch;
  std::string_view Version;
  std::string_view Release;
  std::string_view Text;
};

// A checksum's type (a view) and hexadecimal text exactly as written.
struct ChecksumRef {
  std::string_view Type;
  std::string Value;
};

// The "size" element: attributes "package", "installed" and "archive".
struct SizeRef {
  std::int64_t Package = 0;
  std::int64_t Installed = 0;
  std::string_view Archive;
};

// A package's name, epoch, version, release and architecture as views.
struct NEVRAView {
  std::string_view Name;
  std::string_view Epoch;
  std::string_view Version;
  std::string_view Release;
  std::string_view Arch;
};

// One "package" element. The views it returns point into the Primary that
// holds it and stay valid as long as that Primary lives (also after a move).
class Package {
 public:
  std::string_view Type() const { return field(kType); }
  std::string_view Name() const { return field(kName); }
  std::string_view Arch() const { return field(kArch); }
  VersionRef Version() const { return {field(kEpoch), field(kVer), field(kRel), field(kText)}; }
  ChecksumRef CheckSum() const;
  std::string_view Summary() const { return field(kSummary); }
  SizeRef Size() const { return {package_, installed_, field(kArchive)}; }
  std::string_view Location() const { return field(kLocation); }  // the "href"
  std::string_view Revision() const { return field(kRevision); }
  std::string_view Release() const { return field(kRelease); }

  // The text fields in block order (the order favours the fields read most:
  // a field is found by stepping over the ones before it).
  enum FieldIndex {
    kLocation,
    kName,
    kEpoch,
    kVer,
    kRel,
    kText,
    kRelease,
    kRevision,
    kArch,
    kCkType,
    kCkValue,
    kSummary,
    kArchive,
    kType,
    kFieldCount
  };

 private:
  friend class Primary;
  friend class PrimaryPiece;
  std::string_view field(int index) const;
  // The block: kFieldCount NUL-terminated texts; one byte n and n raw digest
  // bytes when the checksum text was lower-case hexadecimal (its text field is
  // then empty), else a zero byte; the varint counts of requires and provides;
  // their entry numbers as varints.
  const char* data_ = nullptr;
  std::int64_t package_ = 0;
  std::int64_t installed_ = 0;
};

class Primary {
 public:
  Primary();
  ~Primary();
  Primary(Primary&&) noexcept;
  Primary& operator=(Primary&&) noexcept;
  Primary(const Primary&) = delete;
  Primary& operator=(const Primary&) = delete;

  std::int64_t PackageCount = 0;  // attribute "packages" of the root element

  // The packages in document order.
  const std::deque<Package>& Packages() const { return packages_; }
  std::vector<Entry> Requires(const Package& p) const { return dependencies(p, false); }
  std::vector<Entry> Provides(const Package& p) const { return dependencies(p, true); }

 private:
  friend class PrimaryPiece;
  std::vector<Entry> dependencies(const Package& p, bool provides) const;

  std::deque<Package> packages_;
  struct Storage;
  std::unique_ptr<Storage> storage_;
};

// What one package may hold. A primary file itself may inflate to hundreds of
// megabytes for 100,000 packages, but no real text of one package comes near
// a mebibyte (long descriptions are not kept), nor does a package with all its
// dependency entries come near 16 MiB.
inline constexpr std::size_t kMaxTextBytes = std::size_t{1}
                                             << 20;  // an element's text, an attribute
inline constexpr std::size_t kMaxPackageBytes = std::size_t{16} << 20;  // all a package keeps

// Reads a primary file, decompressed as its magic bytes show (gzip, zstd, xz,
// bzip2; see Decompress, to which `path`, the file's name, is the hint); a bad
// header, a damaged stream or an XML error is thrown; a text or package over
// the limits above throws a bounds::LimitError, a package size outside
// 0..bounds::kMaxSize a bounds::SizeError. Every compression feeds the same
// parse in pieces, so the limits hold whatever a file inflates to.
Primary ParsePrimary(io::Reader& in);
// The same with the document parsed in pieces as `options` say.
Primary ParsePrimary(io::Reader& in, const PieceOptions& options);
Primary ParsePrimary(io::Reader& in, std::string_view path, const PieceOptions& options = {});

// The package's version record completed by the yum rules: a version text
// "1.2-3" without a "ver" attribute gives version 1.2 and release 3; an empty
// release falls back to the "release" element, then the "revision" element.
// The record itself is not changed.
NEVRAView CompletedNEVRA(const Package& p);
rpmver::NEVRA NEVRA(const Package& p);

}  // namespace depotsync::repomd
