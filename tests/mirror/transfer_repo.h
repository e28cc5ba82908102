// Hand-made yum repositories for the transfer and verification tests: a
// repomd.xml and a gzip'd primary.xml around package files of any content, so a
// test states paths, versions, architectures and digests directly.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace depotsync::mirror::testrepo {

struct Pkg {
  Pkg(std::string n, std::string v, std::string c, std::string a = "noarch", std::string loc = "",
      std::string dig = "")
      : name(std::move(n)),
        version(std::move(v)),
        content(std::move(c)),
        arch(std::move(a)),
        location(std::move(loc)),
        digest(std::move(dig)) {}
  std::string name;
  std::string version;
  std::string content;
  std::string arch = "noarch";
  std::string location;  // default Packages/<name>-<version>-1.<arch>.rpm
  std::string digest;    // default the sha256 of content
  bool write_file = true;
};

std::string Sha256Hex(const std::string& data);
std::string LocationOf(const Pkg& pkg);

// Every regular file below `dir`, relative to it; empty when `dir` is missing.
std::set<std::string> FilesUnder(const std::filesystem::path& dir);

// Writes the package files (unless write_file is false) and the index below `root`.
void WriteYumRepo(const std::string& root, const std::vector<Pkg>& packages);

// One version-tagged image of an image-list repository: the blobs' contents.
struct ImageVersion {
  std::string tag;  // a version tag "X.Y.Z-A.B"
  std::string config;
  std::vector<std::string> layers;
};

// "<image>/blobs/sha256:<hex of content>": where an image-list repository keeps a blob.
std::string BlobPath(const std::string& image, const std::string& content);

// Writes an image-list repository of one image below `root`: image_list.json,
// each version's manifest under its digest and its tag, and every blob.
void WriteImageListRepo(const std::string& root, const std::string& image,
                        const std::vector<ImageVersion>& versions);

}  // namespace depotsync::mirror::testrepo
