/*
 * Turns an image list and its manifests into files to mirror and packages to compare. Parse stores
 * the list, Paths derives the files from it and records the path and tags of each manifest, and
 * ParsePrimary uses those records to make one image package per versioned tag, with the config and
 * layers as blobs below it. ParsePrimary therefore yields nothing until Paths has run. These
 * methods share their state under mu_.
 */
#include "repository/docker/docker.h"

#include <cstdio>
#include <cstdlib>

#include "bounds/bounds.h"
#include "errors/error.h"
#include "logsetup/log.h"
#include "repository/safe_path.h"
#include "strutil/strutil.h"

namespace depotsync::repository::docker {

namespace {

const logsetup::Logger logger("depotsync.repository.docker");

// Consumes one or more digits at `pos`; false when there is none.
bool digits(const std::string& s, std::size_t& pos) {
  std::size_t start = pos;
  while (pos < s.size() && strutil::IsDigit(s[pos])) ++pos;
  return pos > start;
}

// Steps over c at pos; on a mismatch or at the end of the string pos stays where it was.
bool expect(const std::string& s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// A file without stated size or digest.
File plainFile(std::string path) {
  File file;
  file.Path = std::move(path);
  file.Size = -1;
  return file;
}

}  // namespace

// The name is matched without regard to case; any algorithm other than SHA-256 gives kNone, which
// Hash reports as no digest.
verify::DigestAlgorithm DigestAlgorithmByName(std::string_view name) {
  return strutil::EqualFold(name, "sha256") ? verify::DigestAlgorithm::kSHA256
                                            : verify::DigestAlgorithm::kNone;
}

std::pair<std::string, std::string> SplitDigest(const std::string& digest) {
  std::size_t colon = digest.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == digest.size()) {
    throw Error("invalid digest \"" + digest + "\": expected algorithm:value");
  }
  std::size_t end = digest.find(':', colon + 1);
  // The value stops at a second colon: in "sha256:ab:cd" the colons are at 6 and 9, so 9 - 6 - 1 =
  // 2 characters, "ab", are taken. Without a second colon, npos as the count takes the rest.
  std::string value = digest.substr(colon + 1, end == std::string::npos ? end : end - colon - 1);
  // Catches "sha256::x", where text follows the first colon but the value is empty.
  if (value.empty()) throw Error("invalid digest \"" + digest + "\": expected algorithm:value");
  return {digest.substr(0, colon), std::move(value)};
}

// Accepts three dotted numbers, a dash and two dotted numbers, with nothing after them.
// "4.2.0-1.53" has its dash at 5 and gives "4.2.0" and "1.53"; "latest" and "4.2.0" give nullopt.
std::optional<std::pair<std::string, std::string>> VersionTag(const std::string& tag) {
  std::size_t pos = 0;
  if (!digits(tag, pos) || !expect(tag, pos, '.') || !digits(tag, pos) || !expect(tag, pos, '.') ||
      !digits(tag, pos)) {
    return std::nullopt;
  }
  std::size_t dash = pos;
  if (!expect(tag, pos, '-') || !digits(tag, pos) || !expect(tag, pos, '.') || !digits(tag, pos) ||
      pos != tag.size()) {
    return std::nullopt;
  }
  return std::make_pair(tag.substr(0, dash), tag.substr(dash + 1));
}

// An image gets no path or digest of its own, so Path is empty, Hash gives none and HashKey is
// built from the blobs.
dockerPackagePtr DockerPackage::Image(rpmver::NEVRA nevra, std::vector<dockerPackagePtr> blobs) {
  auto p = std::make_shared<DockerPackage>();
  p->nevra_ = std::move(nevra);
  p->subPackages_ = std::move(blobs);
  return p;
}

// The blob takes over the image's NEVRA, so blobs of one image are equal under Less. A malformed
// layer digest throws from SplitDigest.
dockerPackagePtr DockerPackage::Blob(const rpmver::NEVRA& nevra, const oci::Layer& layer) {
  auto [type, value] = SplitDigest(layer.Digest);
  auto p = std::make_shared<DockerPackage>();
  p->path_ = nevra.Name + "/blobs/" + layer.Digest;
  p->hashType_ = std::move(type);
  p->hashValue_ = std::move(value);
  p->nevra_ = nevra;
  p->packageSize_ = layer.Size;
  return p;
}

std::pair<verify::DigestAlgorithm, verify::Bytes> DockerPackage::Hash() const {
  verify::DigestAlgorithm algorithm = DigestAlgorithmByName(hashType_);
  verify::Bytes raw;
  if (algorithm == verify::DigestAlgorithm::kNone || !verify::HexDecode(hashValue_, raw)) {
    return {verify::DigestAlgorithm::kNone, {}};
  }
  return {algorithm, std::move(raw)};
}

// An image's key joins its blobs' keys in order, so it changes when the config or a layer does.
std::string DockerPackage::HashKey() const {
  if (!hashValue_.empty()) return hashValue_;
  std::string key;
  for (const dockerPackagePtr& blob : subPackages_) key += blob->HashKey();
  return key;
}

bool DockerPackage::Less(const Package& other) const {
  const auto* o = dynamic_cast<const DockerPackage*>(&other);
  if (o == nullptr) {
    std::fprintf(stderr, "depotsync: image package compared with a package of another format\n");
    std::abort();
  }
  return rpmver::NEVRAcmp(nevra_, o->nevra_) < 0;
}

std::string DockerPackage::Path() const { return path_.empty() ? "" : Clean(path_); }

PackageList DockerPackage::SubPackages() const {
  return PackageList(subPackages_.begin(), subPackages_.end());
}

void DockerMetadata::Parse(io::Reader& in) {
  imagelist::ImageList list =
      bounds::NamingFile(MetadataPath(), [&] { return imagelist::Parse(in); });
  // The lock is taken only after parsing, so reading does not hold up other workers and a failed
  // parse leaves the previous list in place.
  std::lock_guard lock(mu_);
  imageList_ = std::move(list);
}

std::vector<File> DockerMetadata::Paths() const {
  std::lock_guard lock(mu_);
  std::vector<File> files;
  if (!imageList_) return files;
  // A second listing starts afresh so that tag pairs are not recorded twice.
  std::map<std::string, std::string> manifest_paths;
  std::map<std::string, std::vector<DockerFile>> tag_manifests;
  for (const imagelist::Image& image : imageList_->Images) {
    DS_LOG_DEBUG(logger, "image name: {}", image.Name);
    files.push_back(plainFile("app/" + image.Name + ".json"));
    files.push_back(plainFile(image.Name + "/tags/list"));
    for (const imagelist::Manifest& m : image.Manifests) {
      auto [type, value] = SplitDigest(m.ManifestID);
      File file = plainFile(image.Name + "/manifests/2/" + m.ManifestID);
      file.Hash = DigestAlgorithmByName(type);
      if (!verify::HexDecode(value, file.HashValue)) {
        throw Error("encoding/hex: invalid byte in manifest id \"" + m.ManifestID + "\"");
      }
      file.Primary = true;
      // ParsePrimary is handed only a file, so this map leads from its path back to the manifest
      // id.
      manifest_paths[file.Path] = m.ManifestID;
      files.push_back(file);
      for (const std::string& tag : m.Tags) {
        // The tag entry keeps the manifest's digest under a path such as
        // app/manifests/2/4.2.0-1.53. It is not primary and gets no entry in manifest_paths.
        File tagged = file;
        tagged.Path = image.Name + "/manifests/2/" + tag;
        tagged.Primary = false;
        files.push_back(std::move(tagged));
        // Keyed by id rather than path, so a manifest shared by two images collects the tags of
        // both.
        tag_manifests[m.ManifestID].push_back(DockerFile{image.Name, tag});
      }
    }
  }
  DS_LOG_DEBUG(logger, "finished loading paths");
  // Stored only once the whole list has been walked, so a malformed manifest id that throws above
  // leaves the earlier records intact.
  manifestPaths_ = std::move(manifest_paths);
  tagManifests_ = std::move(tag_manifests);
  return files;
}

void DockerMetadata::ParsePrimary(const File& file, io::Reader& in) {
  oci::Manifest m = bounds::NamingFile(file.Path, [&] { return std::move(oci::Parse(in).Get()); });
  std::lock_guard lock(mu_);
  std::string id;
  // An unknown path leaves id empty. That is no key in tagManifests_, since SplitDigest rejects an
  // empty id in Paths, so the method returns without making packages; a manifest without tags ends
  // the same way.
  if (auto it = manifestPaths_.find(file.Path); it != manifestPaths_.end()) id = it->second;
  DS_LOG_DEBUG(logger, "Parsing {}", id);
  auto tags = tagManifests_.find(id);
  if (tags == tagManifests_.end()) return;
  // Images that share a manifest list it under each of their paths; the
  // packages of all its (image, tag) pairs are made once, or the same image
  // version would be listed twice.
  if (madeFrom_.count(id) != 0) return;
  // Packages are gathered apart from primary_, so a bad layer digest that throws midway adds none
  // of them and leaves the id unmarked in madeFrom_.
  PackageList found;
  for (const DockerFile& tagged : tags->second) {
    auto version = VersionTag(tagged.version);
    if (!version) {
      DS_LOG_DEBUG(logger, "Skipping docker tag {}", tagged.version);
      continue;
    }
    // The part of the tag before the dash serves as the version and the part after it as the
    // release.
    rpmver::NEVRA nevra{tagged.name, "", version->first, version->second, ""};
    std::vector<dockerPackagePtr> blobs;
    blobs.reserve(m.Layers.size() + 1);
    // The config is fetched as a blob like the layers and comes first, which accounts for the
    // extra slot reserved above.
    blobs.push_back(DockerPackage::Blob(nevra, m.Config));
    for (const oci::Layer& layer : m.Layers) blobs.push_back(DockerPackage::Blob(nevra, layer));
    // nevra may be moved from only here, after the last Blob call has copied it.
    found.push_back(DockerPackage::Image(std::move(nevra), std::move(blobs)));
  }
  primary_.insert(primary_.end(), found.begin(), found.end());
  madeFrom_.insert(id);
}

PackageList DockerMetadata::Packages() const {
  std::lock_guard lock(mu_);
  return primary_;
}

// Both objects are locked (std::scoped_lock avoids lock-order deadlocks), so
// comparing with an object that another worker is listing is not a race.
bool DockerMetadata::Equal(const Metadata& other) const {
  const auto* o = dynamic_cast<const DockerMetadata*>(&other);
  // Comparing an object with itself needs its own branch, because the scoped_lock below would lock
  // the same mutex twice.
  if (o == this) {
    std::lock_guard lock(mu_);
    return !manifestPaths_.empty();
  }
  if (o == nullptr) return false;
  std::scoped_lock lock(mu_, o->mu_);
  // Metadata without recorded manifests equals nothing, not even itself, so two objects whose
  // Paths has not run do not pass as the same.
  return !manifestPaths_.empty() && !o->manifestPaths_.empty() &&
         manifestPaths_ == o->manifestPaths_;
}

MetadataPtr NewMetadata() { return std::make_shared<DockerMetadata>(); }

}  // namespace depotsync::repository::docker
