/*
 * Turns a repository's XML package list into compact byte blocks and decodes them again when a
 * package is asked for its checksum, fields or dependencies. ParsePrimary runs the decompressed
 * stream through the piece parser, whose handlers gather one package at a time from the element
 * events. A finished package waits in its handler's buffers until Drain adds the dependency
 * numbers and copies the block into the Primary's arena. The writing side (commit, packDigest,
 * Drain) and the reading side (skipFields, CheckSum, dependencies) share one byte layout and must
 * change together.
 */
#include "repomd/primary.h"

#include <cstring>
#include <string>

#include "bounds/bounds.h"
#include "repomd/arena.h"
#include "repomd/decompress.h"
#include "repomd/entry_pool.h"
#include "repomd/xml_pieces.h"
#include "strutil/strutil.h"
#include "verify/digest.h"

namespace depotsync::repomd {

// Held through a pointer, so moving a Primary hands over the same arena and pool, and the
// packages' data pointers stay good.
struct Primary::Storage {
  Arena text;
  EntryPool entries;
};

namespace {

// Writes seven bits a byte, lowest first, with the top bit set on all but the last: 300 becomes
// 0xAC 0x02, and numbers below 128 take one byte.
void putVarint(std::string& out, std::uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Leaves `p` just past the number. There is no end check: `p` must stand at a number written by
// putVarint, which takes at most five bytes.
std::uint32_t getVarint(const char*& p) {
  std::uint32_t v = 0;
  for (int shift = 0;; shift += 7) {
    auto byte = static_cast<unsigned char>(*p++);
    v |= static_cast<std::uint32_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return v;
  }
}

// The end of the text fields of a package block.
const char* skipFields(const char* p) {
  for (int i = 0; i < Package::kFieldCount; ++i) p += std::strlen(p) + 1;
  return p;
}

}  // namespace

ChecksumRef Package::CheckSum() const {
  ChecksumRef sum{field(kCkType), std::string(field(kCkValue))};
  // Read as unsigned, so that a digest length above 127 does not turn negative.
  const auto* p = reinterpret_cast<const std::uint8_t*>(skipFields(data_));
  // A packed digest leaves the text field empty; it was lower-case hexadecimal.
  if (std::uint8_t n = *p++; n > 0) sum.Value = verify::HexEncode(verify::Bytes(p, p + n));
  return sum;
}

// Steps over the fields before `index`, so the cost grows with their number and length.
std::string_view Package::field(int index) const {
  const char* p = data_;
  for (int i = 0; i < index; ++i) p += std::strlen(p) + 1;
  return std::string_view(p);
}

Primary::Primary() : storage_(std::make_unique<Storage>()) {}
Primary::~Primary() = default;
Primary::Primary(Primary&&) noexcept = default;
Primary& Primary::operator=(Primary&&) noexcept = default;

// `pkg` must come from this Primary, because its entry numbers index this Primary's pool. The
// texts are copied out, so the result does not depend on the Primary's life.
std::vector<Entry> Primary::dependencies(const Package& pkg, bool provides) const {
  const char* p = skipFields(pkg.data_);
  p += 1 + static_cast<unsigned char>(*p);  // the packed digest
  std::uint32_t nreq = getVarint(p);
  std::uint32_t nprov = getVarint(p);
  if (provides) {
    // The requires numbers come first and vary in length, so they must be decoded to find where
    // the provides begin.
    for (std::uint32_t i = 0; i < nreq; ++i) getVarint(p);
  }
  std::uint32_t count = provides ? nprov : nreq;
  std::vector<Entry> out;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string_view n, s, v;
    storage_->entries.Get(getVarint(p), n, s, v);
    out.push_back(Entry{std::string(n), std::string(s), std::string(v)});
  }
  return out;
}

// Consumes, inside the root element:
//   package@type                                -> a new package
//   package/{name,arch,summary,revision,release} text
//   package/version@{epoch,ver,rel} and text
//   package/checksum@type and text
//   package/size@{package,installed,archive}
//   package/location@href
//   package/format/{requires,provides}/entry@{name,sign,version}
// Pieces of the document are read on worker threads into blocks that lack
// only the dependency numbers; Drain numbers the dependencies in the primary's
// pool and files the packages, in document order.
class PrimaryPiece : public PieceHandler {
 public:
  explicit PrimaryPiece(Primary& primary) : primary_(primary) {}

  // The root is at depth 1 and a package at depth 2. The flags set on the way down make an element
  // count by its place: an "entry" is taken at depth 5 inside requires or provides of a package's
  // format, and ignored elsewhere.
  void Start(int depth, std::string_view local, const Attributes& attrs) override {
    if (depth == 2) {
      in_package_ = local == "package";
      if (in_package_) begin(attrs);
    } else if (in_package_ && depth == 3) {
      packageChild(local, attrs);
    } else if (in_format_ && depth == 4) {
      deps_ = local == "requires" ? &requires_ : local == "provides" ? &provides_ : nullptr;
    } else if (deps_ != nullptr && depth == 5 && local == "entry") {
      deps_->push_back(entry(attrs));
    }
  }

  // Undoes at each depth what Start set there, so a later sibling does not inherit the state. The
  // package is filed at its end tag, when its fields and lists are complete.
  void End(int depth, std::string_view) override {
    if (depth == text_depth_) text_ = nullptr;
    if (depth == 4) deps_ = nullptr;
    if (depth == 3) in_format_ = false;
    if (depth == 2 && in_package_) {
      commit();
      in_package_ = false;
    }
  }

  void Text(int depth, std::string_view text) override {
    // Text of elements nested in the captured one is deeper and is left out.
    if (text_ == nullptr || depth != text_depth_) return;
    // Subtracting avoids overflow in the sum and cannot wrap, since the held text never exceeds
    // the limit. With 1,048,000 bytes held, 576 more still fit.
    if (text.size() > kMaxTextBytes - text_->size()) {
      throw bounds::LimitError(std::string("text of element \"") + text_name_ + "\"",
                               kMaxTextBytes);
    }
    keep(text.size());
    text_->append(text);
  }

  // Drops finished packages and any half-read one. The fields and lists of the latter may stay as
  // they are, because begin empties them.
  void Clear() override {
    done_.clear();
    blocks_.clear();
    dep_text_.clear();
    dep_list_.clear();
    in_package_ = in_format_ = false;
    deps_ = nullptr;
    text_ = nullptr;
    text_depth_ = 0;
  }

  // Writes to the Primary that all handlers of a parse share, and neither this nor the pool takes
  // a lock, so Drain calls must not overlap. Their order decides the order of the packages.
  void Drain() override {
    EntryPool& pool = primary_.storage_->entries;
    for (const Done& d : done_) {
      block_.assign(blocks_, d.block, d.length);
      putVarint(block_, d.n_requires);
      putVarint(block_, d.n_provides);
      for (std::size_t i = d.deps; i < d.deps + d.n_requires + d.n_provides; ++i) {
        const Dep& e = dep_list_[i];
        // The texts are cut apart by their lengths: "libc.so.6>=2.4" with lengths 9, 2 and 3 gives
        // "libc.so.6", ">=" and "2.4".
        std::string_view text(dep_text_.data() + e.offset, e.name + e.sign + e.version);
        putVarint(block_, pool.Intern(e.hash, text.substr(0, e.name), text.substr(e.name, e.sign),
                                      text.substr(e.name + e.sign)));
      }
      char* data = primary_.storage_->text.Allocate(block_.size());
      std::memcpy(data, block_.data(), block_.size());
      Package p;
      p.data_ = data;
      p.package_ = d.package_size;
      p.installed_ = d.installed_size;
      primary_.packages_.push_back(p);
    }
    // Emptied so that another Drain files nothing twice; the state of a package still being read
    // is left alone.
    done_.clear();
    blocks_.clear();
    dep_text_.clear();
    dep_list_.clear();
  }

 private:
  // A dependency entry: its three texts one after another in a text buffer.
  struct Dep {
    // Worked out while reading, which leaves less work for Drain.
    std::uint64_t hash;
    // Counts from the start of entry_text_ until commit shifts it to a place in dep_text_.
    std::size_t offset;
    // 32 bits are enough, as attribute() limits each text to kMaxTextBytes.
    std::uint32_t name, sign, version;
  };
  // A finished package: its block (text fields and digest) in blocks_, its
  // requires and then provides entries from dep_list_[deps].
  struct Done {
    // Offsets, not pointers, because blocks_ may move as it grows.
    std::size_t block, length;
    std::int64_t package_size, installed_size;
    std::size_t deps;
    std::uint32_t n_requires, n_provides;
  };

  // Everything is reset so that an element missing from this package does not show the previous
  // one's value. kept_ must be zeroed before the type attribute is counted.
  void begin(const Attributes& attrs) {
    for (std::string& f : fields_) f.clear();
    requires_.clear();
    provides_.clear();
    entry_text_.clear();
    package_size_ = installed_size_ = 0;
    kept_ = 0;
    setIfPresent(attrs, "type", Package::kType);
  }

  // Counts `n` more bytes kept for the package being read.
  void keep(std::size_t n) {
    // Callers count before they store, so the limit stops a package before the memory is taken.
    // Exactly kMaxPackageBytes still passes.
    kept_ += n;
    if (kept_ > kMaxPackageBytes) throw bounds::LimitError("package", kMaxPackageBytes);
  }

  static std::string_view attribute(const Attributes& attrs, std::string_view name) {
    std::string_view value = attrs.Get(name);
    if (value.size() > kMaxTextBytes) {
      throw bounds::LimitError("attribute \"" + std::string(name) + "\"", kMaxTextBytes);
    }
    return value;
  }

  Dep entry(const Attributes& attrs) {
    std::string_view name = attribute(attrs, "name");
    std::string_view sign = attribute(attrs, "sign");
    std::string_view version = attribute(attrs, "version");
    // The record's own size counts too, so a flood of entries with empty texts also reaches the
    // limit.
    keep(sizeof(Dep) + name.size() + sign.size() + version.size());
    Dep e{EntryPool::Hash(name, sign, version), entry_text_.size(),
          static_cast<std::uint32_t>(name.size()), static_cast<std::uint32_t>(sign.size()),
          static_cast<std::uint32_t>(version.size())};
    entry_text_.append(name).append(sign).append(version);
    return e;
  }

  // Directs the text that follows into a field until the element ends. Clearing first means a
  // repeated element replaces the earlier text. `name` is kept as a pointer, so it must outlive
  // the capture; the callers pass literals.
  void capture(int index, const char* name) {
    fields_[index].clear();
    text_ = &fields_[index];
    text_name_ = name;
    text_depth_ = 3;
  }

  void setIfPresent(const Attributes& attrs, std::string_view name, int index) {
    // An absent attribute leaves the field unchanged, unlike an empty one, which clears it.
    if (!attrs.Has(name)) return;
    std::string_view value = attribute(attrs, name);
    keep(value.size());
    fields_[index] = value;
  }

  static std::int64_t sizeAttribute(const Attributes& attrs, std::string_view name,
                                    std::int64_t current) {
    if (!attrs.Has(name)) return current;
    return bounds::CheckSize(ParseInt(attrs.Get(name), name), name);
  }

  // Called for children of a package at depth 3, the depth capture relies on. Names not listed
  // here are ignored, and so is their text.
  void packageChild(std::string_view local, const Attributes& attrs) {
    if (local == "name") {
      capture(Package::kName, "name");
    } else if (local == "arch") {
      capture(Package::kArch, "arch");
    } else if (local == "summary") {
      capture(Package::kSummary, "summary");
    } else if (local == "revision") {
      capture(Package::kRevision, "revision");
    } else if (local == "release") {
      capture(Package::kRelease, "release");
    } else if (local == "version") {
      setIfPresent(attrs, "epoch", Package::kEpoch);
      setIfPresent(attrs, "ver", Package::kVer);
      setIfPresent(attrs, "rel", Package::kRel);
      capture(Package::kText, "version");
    } else if (local == "checksum") {
      setIfPresent(attrs, "type", Package::kCkType);
      capture(Package::kCkValue, "checksum");
    } else if (local == "size") {
      package_size_ = sizeAttribute(attrs, "package", package_size_);
      installed_size_ = sizeAttribute(attrs, "installed", installed_size_);
      setIfPresent(attrs, "archive", Package::kArchive);
    } else if (local == "location") {
      setIfPresent(attrs, "href", Package::kLocation);
    } else if (local == "format") {
      in_format_ = true;
    }
  }

  // Files the finished package's block and entries for the next Drain.
  void commit() {
    // Both start positions are taken before anything is appended; the length is filled in once the
    // digest is written.
    Done d{blocks_.size(),
           0,
           package_size_,
           installed_size_,
           dep_list_.size(),
           static_cast<std::uint32_t>(requires_.size()),
           static_cast<std::uint32_t>(provides_.size())};
    // Digests are most of a package's text; lower-case hexadecimal (as index
    // writers produce) is kept as raw bytes and written back identically.
    bool packed = packable(fields_[Package::kCkValue]);
    for (int i = 0; i < Package::kFieldCount; ++i) {
      if (!(packed && i == Package::kCkValue)) blocks_.append(fields_[i]);
      blocks_.push_back('\0');
    }
    packDigest(packed);
    d.length = blocks_.size() - d.block;
    // Moves the entries' offsets to the shared text: with 500 bytes already there, offset 20
    // becomes 520. Requires must go before provides, as Drain and dependencies count on that
    // order.
    std::size_t base = dep_text_.size();
    dep_text_.append(entry_text_);
    for (const auto* list : {&requires_, &provides_}) {
      for (Dep e : *list) {
        e.offset += base;
        dep_list_.push_back(e);
      }
    }
    done_.push_back(d);
  }

  static bool packable(const std::string& hex) {
    // The length must fit one byte, hence at most 255 digest bytes or 510 digits. Upper-case
    // digits stay text, since unpacking writes lower case.
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() > std::size_t{2} * 255) return false;
    return hex.find_first_not_of("0123456789abcdef") == std::string::npos;
  }

  void packDigest(bool packed) {
    const std::string& hex = fields_[Package::kCkValue];
    if (!packed) {
      // A zero count tells CheckSum to use the text field.
      blocks_.push_back('\0');
      return;
    }
    blocks_.push_back(static_cast<char>(hex.size() / 2));
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      blocks_.push_back(
          static_cast<char>(strutil::HexValue(hex[i]) << 4 | strutil::HexValue(hex[i + 1])));
    }
  }

  Primary& primary_;
  // The package being read; reused so that reading allocates nothing per package.
  bool in_package_ = false;
  bool in_format_ = false;
  // Points to requires_ or provides_ while inside that element, else null.
  std::vector<Dep>* deps_ = nullptr;
  std::string* text_ = nullptr;
  const char* text_name_ = "";
  int text_depth_ = 0;
  std::size_t kept_ = 0;  // bytes the package being read keeps so far
  std::string fields_[Package::kFieldCount];
  std::vector<Dep> requires_;
  std::vector<Dep> provides_;
  std::string entry_text_;
  std::int64_t package_size_ = 0;
  std::int64_t installed_size_ = 0;
  // Finished packages waiting for Drain.
  std::vector<Done> done_;
  std::string blocks_;
  std::string dep_text_;
  std::vector<Dep> dep_list_;
  std::string block_;  // Drain's scratch
};

// Gives each piece its own handler, all of them filing into the same Primary.
class PrimaryParse : public PieceParse {
 public:
  explicit PrimaryParse(Primary& primary) : primary_(primary) {}
  void Root(const Attributes& attrs) override {
    if (attrs.Has("packages")) primary_.PackageCount = ParseInt(attrs.Get("packages"), "packages");
  }
  std::unique_ptr<PieceHandler> NewPiece() override {
    return std::make_unique<PrimaryPiece>(primary_);
  }

 private:
  Primary& primary_;
};

Primary ParsePrimary(io::Reader& in, std::string_view path, const PieceOptions& options) {
  // The handlers refer to this object. If reading throws, it is destroyed with whatever was filed,
  // so a caller gets no partial list.
  Primary primary;
  PrimaryParse parse(primary);
  std::unique_ptr<io::Reader> text = Decompress(in, path);
  ParseXMLInPieces(*text, "package", parse, options);
  return primary;
}

Primary ParsePrimary(io::Reader& in, const PieceOptions& options) {
  // Without a name there is no .xml suffix to go by, so plain XML is refused here.
  return ParsePrimary(in, {}, options);
}

// The type is spelled out because a bare {} would also fit the overload taking a path.
Primary ParsePrimary(io::Reader& in) { return ParsePrimary(in, PieceOptions{}); }

// The result's views point into the package's block, so they live as long as its Primary.
NEVRAView CompletedNEVRA(const Package& p) {
  VersionRef v = p.Version();
  NEVRAView out{p.Name(), v.Epoch, v.Version, v.Release, p.Arch()};
  if (!v.Text.empty() && v.Version.empty()) {
    std::size_t dash = v.Text.find('-');
    // Without a dash the whole text is the version, as substr takes npos for "to the end".
    out.Version = v.Text.substr(0, dash);
    if (dash != std::string_view::npos) {
      std::string_view rest = v.Text.substr(dash + 1);
      // The release ends at a second dash: "1.2-3-4" gives version 1.2 and release 3. It replaces
      // a "rel" attribute.
      out.Release = rest.substr(0, rest.find('-'));
    }
  }
  if (out.Release.empty() && !p.Release().empty()) out.Release = p.Release();
  if (out.Release.empty() && !p.Revision().empty()) out.Release = p.Revision();
  return out;
}

// Copies the views into strings, so the result may outlive the Primary.
rpmver::NEVRA NEVRA(const Package& p) {
  NEVRAView v = CompletedNEVRA(p);
  return rpmver::NEVRA{std::string(v.Name), std::string(v.Epoch), std::string(v.Version),
                       std::string(v.Release), std::string(v.Arch)};
}

}  // namespace depotsync::repomd
