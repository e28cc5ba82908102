#include "repository/repository.h"

#include <algorithm>
#include <unordered_map>

#include "repository/safe_path.h"

namespace depotsync::repository {
namespace {

bool sizeMatches(io::ReadSeeker& file, std::int64_t size) {
  try {
    return file.Seek(0, io::Whence::kEnd) == size;
  } catch (const std::exception&) {
    return false;
  }
}

bool digestMatches(io::ReadSeeker& file, verify::DigestAlgorithm algorithm,
                   const verify::Bytes& expected) {
  try {
    file.Seek(0, io::Whence::kStart);
    verify::Hasher hasher(algorithm);
    std::vector<char> buf(64 * 1024);
    for (std::size_t got; (got = file.Read(buf.data(), buf.size())) > 0;) {
      hasher.Update(buf.data(), got);
    }
    return verify::ConstantTimeEqual(hasher.Final(), expected);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool File::UpToDate(io::ReadSeeker& file) const {
  if (Size > 0 && !sizeMatches(file, Size)) return false;
  if (Hash != verify::DigestAlgorithm::kNone && !digestMatches(file, Hash, HashValue)) {
    return false;
  }
  try {
    file.Seek(0, io::Whence::kStart);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void ParseMetadataFile(Metadata& md, const std::string& root) {
  io::FileReader in(SafeJoin(root, md.MetadataPath()));
  md.Parse(in);
}

void ParsePrimaryFiles(Metadata& md, const std::string& root) {
  for (const File& file : md.Paths()) {
    if (!file.Primary) continue;
    io::FileReader in(SafeJoin(root, file.Path));
    md.ParsePrimary(file, in);
  }
}

PackageList Latest(const PackageList& packages) {
  std::unordered_map<std::string, std::size_t> group_of;
  std::vector<PackageList> groups;
  group_of.reserve(packages.size());
  for (const PackagePtr& package : packages) {
    auto [it, inserted] = group_of.try_emplace(package->Name(), groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(package);
  }
  PackageList result;
  result.reserve(packages.size());
  for (PackageList& group : groups) {
    // A merge sort stays within bounds even when a format's order is not a
    // strict weak order (RPM's is not for some version strings).
    std::stable_sort(group.begin(), group.end(),
                     [](const PackagePtr& a, const PackagePtr& b) { return a->Less(*b); });
    const Package& best = *group.back();
    for (const PackagePtr& member : group) {
      if (!member->Less(best)) result.push_back(member);
    }
  }
  return result;
}

}  // namespace depotsync::repository
