// The format-neutral repository model: every format (yum, apt, the image list)
// implements Metadata and Package, and the mirroring engine works through them alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/io.h"
#include "verify/digest.h"

namespace depotsync::repository {

// One metadata file of an index with its expected size and digest.
struct File {
  std::string Path;       // relative to the repository root, "/"-separated, as the index gives it
  std::int64_t Size = 0;  // 0 or less: not stated, not tested
  verify::DigestAlgorithm Hash = verify::DigestAlgorithm::kNone;
  verify::Bytes HashValue;  // raw digest
  bool Primary = false;     // a primary package index, fed to ParsePrimary
  // Compressions of one index name it here alike (its uncompressed path; empty
  // for a file that stands alone). They hold the same content, so one of them
  // is enough: a server that lacks the others is no failure, and of the primary
  // ones only the first present by Rank (lower first) is read.
  std::string Variants = {};
  int Rank = 0;

  // Whether the open local `file` matches this record: its length when Size > 0
  // (the digest is then not computed unless the length matches), then its digest
  // when Hash is not none (MD5 accepted here). Any seek or read failure counts as
  // not up to date. When true, the file position is back at the start.
  bool UpToDate(io::ReadSeeker& file) const;
};

class Package;
using PackagePtr = std::shared_ptr<const Package>;
using PackageList = std::vector<PackagePtr>;

class Package {
 public:
  virtual ~Package() = default;
  virtual bool HasSubPackages() const = 0;
  // Algorithm and raw digest of the package file; (none, empty) when unknown.
  virtual std::pair<verify::DigestAlgorithm, verify::Bytes> Hash() const = 0;
  // The content identity: the hexadecimal digest exactly as the index writes it.
  virtual std::string HashKey() const = 0;
  virtual std::int64_t InstalledSize() const = 0;
  // Strict "older than" by the format's version order; `other` must be of the same
  // format (another format is a programming error and stops the program).
  virtual bool Less(const Package& other) const = 0;
  virtual std::string Name() const = 0;
  virtual std::int64_t PackageSize() const = 0;
  // Relative to the repository root, lexically cleaned; empty for an entry that
  // stands only for its sub-packages.
  virtual std::string Path() const = 0;
  virtual PackageList SubPackages() const = 0;
};

// A further name under which a mirror serves a listed file: the same bytes at
// another path (apt's by-hash names).
struct Alias {
  std::string Path;  // relative to the repository root
  std::string Of;    // the Path of the listed file
};

class Metadata {
 public:
  virtual ~Metadata() = default;
  virtual bool Equal(const Metadata& other) const = 0;
  virtual std::vector<File> ExtraPaths() const = 0;
  virtual std::string MetadataPath() const = 0;
  virtual PackageList Packages() const = 0;
  virtual void Parse(io::Reader& in) = 0;
  virtual void ParsePrimary(const File& file, io::Reader& in) = 0;
  virtual std::vector<File> Paths() const = 0;
  // The top-level index files, relative to the repository root, in the order a
  // commit renames them after every other file of the run: a client that reads
  // them during a run finds every file they name. MetadataPath alone unless the
  // format has signatures beside it.
  virtual std::vector<std::string> IndexPaths() const { return {MetadataPath()}; }
  // Tests an extra file that the server had (`file` one of ExtraPaths, `in` its
  // content) against the parsed index; throws Error when they disagree, so the
  // run fails instead of publishing both. Nothing is tested unless the format
  // knows how.
  virtual void CheckExtraFile(const File& file, io::Reader& in) const {
    (void)file;
    (void)in;
  }
  // The further names of listed files that a mirror serves beside them, each
  // path once; none before Parse.
  virtual std::vector<Alias> Aliases() const { return {}; }
  // The directories (relative to the root) that hold nothing but such names:
  // what lies in them and is no alias of the current index is stale.
  virtual std::vector<std::string> AliasDirectories() const { return {}; }
  // Why a local copy of this format cannot drop the versions that are not the
  // newest (the Warning of a run asked to), or empty when it can.
  virtual std::string OldVersionsKept() const { return {}; }
  // Takes over what `other`, an index of the same format, holds from parsing its
  // primary files, as if the same files had been parsed here. For a local copy
  // whose primary files are the very bytes just parsed for upstream: parsed once,
  // both indexes hand out the same package objects. Returns false, changing
  // nothing, when the format cannot (the caller then parses the files).
  virtual bool AdoptPackages(const Metadata& other) {
    (void)other;
    return false;
  }
  // Whether this index and `other` hand out the package objects of one parse
  // (one adopted the other's): every package of one is then, content and all,
  // in the other. Answered without listing the packages.
  virtual bool SharesPackages(const Metadata& other) const {
    (void)other;
    return false;
  }
};

using MetadataPtr = std::shared_ptr<Metadata>;

// The primary files of `files` grouped by index: a group per file, or per
// non-empty Variants name, each sorted by Rank, the groups in list order.
std::vector<std::vector<File>> PrimaryGroups(const std::vector<File>& files);

// The primary files to read, one per index: of each group of PrimaryGroups
// the first for which `present` holds, else its first.
std::vector<File> PrimariesToRead(const std::vector<File>& files,
                                  const std::function<bool(const File&)>& present);

// Opens `root` joined with md.MetadataPath() and hands it to md.Parse.
void ParseMetadataFile(Metadata& md, const std::string& root);

// For every primary File of md.Paths(), in list order: opens `root` joined with
// its Path (refusing a path that leaves `root`) and hands it to md.ParsePrimary.
// Of compressions of one index only the first present by Rank is read
// (PrimariesToRead). The first open or parse error is thrown and nothing after
// it is parsed; files that are not primary are never opened.
void ParsePrimaryFiles(Metadata& md, const std::string& root);

// The newest packages of each name: every package that no other package of its
// name is newer than (ties with the greatest version are all kept). Names appear
// in the order of their first occurrence in the input.
PackageList Latest(const PackageList& packages);

// The sum of the packages' PackageSize. Each size is at most bounds::kMaxSize
// (the formats check them when parsing), but many of them may still pass the
// 64-bit range: the sum then stays at the largest value instead of wrapping.
std::int64_t TotalSize(const PackageList& packages);

// Whether the two lists hand out the very same package objects, in the same
// order: two indexes sharing one parse (AdoptPackages), so every package of one
// is, content and all, in the other.
bool SamePackages(const PackageList& a, const PackageList& b);

}  // namespace depotsync::repository
