// What one repository of the mirror puts into the store, in the order that
// keeps clients safe: package files first, then the metadata files the index
// names, then the top-level index files (repomd.xml and its signature;
// InRelease, Release, Release.gpg), so that the store never names a file it
// does not hold yet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mirror/local_repo.h"

namespace depotsync::publish {

enum class Phase { kPackages = 0, kMetadata = 1, kIndex = 2 };

struct PlannedFile {
  std::string relative;    // within the repository, as the index names it
  std::string local_path;  // the file in the mirror
  Phase phase = Phase::kPackages;
  std::int64_t size = 0;     // of the local file
  std::string index_sha256;  // hexadecimal, when the index states a SHA-256 for it
};

struct RepoPlan {
  std::string repo_path;
  std::vector<PlannedFile> files;  // each relative path once; top-level index files in upload order
};

// The rank of a top-level index file in the last phase (0 first), or -1 for
// every other file. `metadata_path` is the format's top-level file.
int IndexRank(std::string_view relative, std::string_view metadata_path);

// The plan of a parsed local repository (ParsePrimary done). Only files that
// exist in the mirror are planned: a package whose file was removed as an old
// version is not.
RepoPlan PlanRepository(const mirror::LocalRepo& repo);

}  // namespace depotsync::publish
