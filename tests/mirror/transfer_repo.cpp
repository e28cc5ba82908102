/*
 * Builds small yum and image-list repositories on disk from values a test supplies, and hashes or
 * lists what lies in a tree. Both writers work from the contents up: package files or blobs first,
 * then the index or manifest that quotes their digests, and last the entry file that leads to it.
 * Calls share nothing but the directory, so writing to the same root again changes that tree in
 * place and leaves its other files there.
 */
#include "transfer_repo.h"

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/gzip.h"
#include "verify/digest.h"

namespace depotsync::mirror::testrepo {
namespace fs = std::filesystem;

std::string Sha256Hex(const std::string& data) {
  verify::Hasher hasher(verify::DigestAlgorithm::kSHA256);
  hasher.Update(data.data(), data.size());
  return verify::HexEncode(hasher.Final());
}

std::set<std::string> FilesUnder(const fs::path& dir) {
  std::set<std::string> files;
  // The directory iterator would throw on a missing path.
  if (!fs::exists(dir)) return files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Directories are not listed, so an empty one goes unnoticed here; a test about directories
    // has to check them itself.
    if (e.is_regular_file()) files.insert(fs::relative(e.path(), dir).string());
  }
  return files;
}

std::string LocationOf(const Pkg& pkg) {
  if (!pkg.location.empty()) return pkg.location;
  // Package a, version 1.0, noarch gives Packages/a-1.0-1.noarch.rpm. The fixed release 1 matches
  // the rel attribute written to the index.
  return "Packages/" + pkg.name + "-" + pkg.version + "-1." + pkg.arch + ".rpm";
}

namespace {

void Write(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  // Also catches a failed open, since writing to an unopened stream leaves it in a failed state.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

void WriteYumRepo(const std::string& root, const std::vector<Pkg>& packages) {
  std::string primary =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata "
      "xmlns=\"http://linux.duke.edu/metadata/common\" "
      "xmlns:rpm=\"http://linux.duke.edu/metadata/rpm\" packages=\"" +
      std::to_string(packages.size()) + "\">\n";
  for (const Pkg& p : packages) {
    const std::string location = LocationOf(p);
    // The package is listed in the index even when its file is not written.
    if (p.write_file) Write(fs::path(root) / location, p.content);
    // The size comes from the real content even when the digest is overridden, so a wrong digest
    // is then the only mismatch.
    const std::string size = std::to_string(p.content.size());
    primary += "<package type=\"rpm\"><name>" + p.name + "</name><arch>" + p.arch +
               "</arch><version epoch=\"0\" ver=\"" + p.version +
               "\" rel=\"1\"/><checksum type=\"sha256\" pkgid=\"YES\">" +
               (p.digest.empty() ? Sha256Hex(p.content) : p.digest) +
               "</checksum><size package=\"" + size + "\" installed=\"" + size + "\" archive=\"" +
               size + "\"/><location href=\"" + location + "\"/></package>\n";
  }
  primary += "</metadata>\n";
  const std::string packed = testsupport::Gzip(primary);
  const std::string name = "repodata/" + Sha256Hex(packed) + "-primary.xml.gz";
  // The primary file is named after its own digest, so changed packages give it a new name and the
  // old one would otherwise remain.
  fs::remove_all(fs::path(root) / "repodata");
  Write(fs::path(root) / name, packed);
  // Checksum and size describe the compressed bytes, which are what a client downloads.
  Write(fs::path(root) / "repodata/repomd.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<repomd "
        "xmlns=\"http://linux.duke.edu/metadata/repo\">\n<data type=\"primary\"><checksum "
        "type=\"sha256\">" +
            Sha256Hex(packed) + "</checksum><location href=\"" + name + "\"/><size>" +
            std::to_string(packed.size()) + "</size></data>\n</repomd>\n");
}

std::string BlobPath(const std::string& image, const std::string& content) {
  return image + "/blobs/sha256:" + Sha256Hex(content);
}

void WriteImageListRepo(const std::string& root, const std::string& image,
                        const std::vector<ImageVersion>& versions) {
  // Stores the content and returns the JSON descriptor for it, so a blob is on disk before a
  // manifest can name it.
  auto blob = [&](const std::string& content) {
    Write(fs::path(root) / BlobPath(image, content), content);
    return "{\"digest\":\"sha256:" + Sha256Hex(content) +
           "\",\"size\":" + std::to_string(content.size()) + "}";
  };
  std::string manifests;
  for (const ImageVersion& v : versions) {
    std::string layers;
    for (const std::string& layer : v.layers) layers += (layers.empty() ? "" : ",") + blob(layer);
    const std::string manifest =
        "{\"schemaVersion\":2,\"config\":" + blob(v.config) + ",\"layers\":[" + layers + "]}";
    const std::string id = "sha256:" + Sha256Hex(manifest);
    Write(fs::path(root) / image / "manifests/2" / id, manifest);
    Write(fs::path(root) / image / "manifests/2" / v.tag, manifest);
    manifests += std::string(manifests.empty() ? "" : ",") + "{\"manifest_id\":\"" + id +
                 "\",\"tags\":[\"" + v.tag + "\"]}";
  }
  Write(fs::path(root) / "image_list.json",
        "{\"images\":[{\"name\":\"" + image + "\",\"manifests\":[" + manifests + "]}]}");
}

}  // namespace depotsync::mirror::testrepo
