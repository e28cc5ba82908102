/*
 * Holds the format-neutral steps: testing a local file against its record, choosing and parsing
 * primary indexes, and picking the newest packages. ParsePrimaryFiles takes its file list from
 * Paths, so the top-level index is parsed first through ParseMetadataFile. Latest groups packages
 * by name with a counting sort over indices, orders each group by Less and keeps what is not older
 * than the last element.
 */
#include "repository/repository.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "bounds/bounds.h"
#include "repository/safe_path.h"

namespace depotsync::repository {
namespace {

bool sizeMatches(io::ReadSeeker& file, std::int64_t size) {
  try {
    // Seeking to the end yields the length without reading. It also leaves the position there, so
    // digestMatches and UpToDate must rewind.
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
    std::vector<char> buf(std::size_t{64} * 1024);
    for (std::size_t got; (got = file.Read(buf.data(), buf.size())) > 0;) {
      hasher.Update(buf.data(), got);
    }
    return verify::ConstantTimeEqual(hasher.Final(), expected);
  } catch (const std::exception&) {
    return false;
  }
}

// Sorts the package indices of one group ascending by Less. Both sorts stay
// within bounds even when a format's order is not a strict weak order (RPM's is
// not for some version strings); small groups, the usual case, are sorted in
// place without allocating.
void sortGroup(const PackageList& packages, std::uint32_t* begin, std::uint32_t* end) {
  auto less = [&packages](std::uint32_t a, std::uint32_t b) {
    return packages[a]->Less(*packages[b]);
  };
  if (end - begin > 32) {
    std::stable_sort(begin, end, less);
    return;
  }
  for (std::uint32_t* i = begin + 1; i < end; ++i) {
    std::uint32_t item = *i;
    std::uint32_t* j = i;
    // The strict test stops at an equal element, so ties keep their input order, and the check
    // against begin holds the scan inside the group even if Less is inconsistent.
    for (; j > begin && less(item, *(j - 1)); --j) *j = *(j - 1);
    *j = item;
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

std::vector<std::vector<File>> PrimaryGroups(const std::vector<File>& files) {
  std::vector<std::vector<File>> groups;
  std::map<std::string, std::size_t> group_of;
  for (const File& file : files) {
    if (!file.Primary) continue;
    if (file.Variants.empty()) {
      groups.push_back({file});
      continue;
    }
    // The index stored for a new name is right only because the group is appended at once. For
    // files with Variants "x", "" and "x", the first opens group 0, the second stands alone as
    // group 1 and the third joins group 0.
    auto [it, added] = group_of.try_emplace(file.Variants, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(file);
  }
  for (std::vector<File>& group : groups) {
    std::stable_sort(group.begin(), group.end(),
                     [](const File& a, const File& b) { return a.Rank < b.Rank; });
  }
  return groups;
}

std::vector<File> PrimariesToRead(const std::vector<File>& files,
                                  const std::function<bool(const File&)>& present) {
  std::vector<File> chosen;
  for (std::vector<File>& group : PrimaryGroups(files)) {
    // A group of one is chosen without asking present, so a missing file is not skipped here but
    // shows up when it is opened. The same holds for the first file of a larger group when none is
    // present.
    auto it = group.size() == 1 ? group.begin() : std::find_if(group.begin(), group.end(), present);
    chosen.push_back(std::move(it == group.end() ? group.front() : *it));
  }
  return chosen;
}

void ParsePrimaryFiles(Metadata& md, const std::string& root) {
  // Called while the list is still being chosen, so a probed path that SafeJoin refuses throws
  // before the first primary file is parsed.
  const auto exists = [&](const File& file) {
    struct stat st {};
    return ::stat(SafeJoin(root, file.Path).c_str(), &st) == 0;
  };
  for (const File& file : PrimariesToRead(md.Paths(), exists)) {
    io::FileReader in(SafeJoin(root, file.Path));
    md.ParsePrimary(file, in);
  }
}

// Works on indices rather than copies of the shared pointers: grouping and
// sorting then touch no reference counts.
PackageList Latest(const PackageList& packages) {
  std::unordered_map<std::string, std::uint32_t> group_of;
  group_of.reserve(packages.size());
  std::vector<std::uint32_t> group(packages.size());
  std::vector<std::uint32_t> starts;  // first the size of each group, then its start
  for (std::size_t i = 0; i < packages.size(); ++i) {
    auto [it, inserted] =
        group_of.try_emplace(packages[i]->Name(), static_cast<std::uint32_t>(starts.size()));
    if (inserted) starts.push_back(0);
    group[i] = it->second;
    ++starts[it->second];
  }
  std::uint32_t offset = 0;
  // Replaces each size by the start of its group: sizes 2, 1, 3 become 0, 2, 3 and offset ends at
  // 6. That total is appended as a sentinel, so group g always spans starts[g] to starts[g + 1].
  for (std::uint32_t& start : starts) offset += std::exchange(start, offset);
  starts.push_back(offset);
  std::vector<std::uint32_t> order(packages.size());
  // The next free slot of each group, without the sentinel. Placing packages in input order keeps
  // ties in that order, which sortGroup preserves.
  std::vector<std::uint32_t> fill(starts.begin(), starts.end() - 1);
  for (std::size_t i = 0; i < packages.size(); ++i) {
    order[fill[group[i]]++] = static_cast<std::uint32_t>(i);
  }
  PackageList result;
  for (std::size_t g = 0; g + 1 < starts.size(); ++g) {
    std::uint32_t* begin = order.data() + starts[g];
    std::uint32_t* end = order.data() + starts[g + 1];
    sortGroup(packages, begin, end);
    // A group exists only because some package opened it, so it has a last element. The loop below
    // tests the whole group against it: with versions 1, 2, 2 the first is dropped and both others
    // are kept.
    const Package& best = *packages[*(end - 1)];
    for (std::uint32_t* i = begin; i < end; ++i) {
      if (!packages[*i]->Less(best)) result.push_back(packages[*i]);
    }
  }
  return result;
}

std::int64_t TotalSize(const PackageList& packages) {
  std::int64_t total = 0;
  for (const PackagePtr& package : packages)
    total = bounds::AddSizes(total, package->PackageSize());
  return total;
}

bool SamePackages(const PackageList& a, const PackageList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].get() != b[i].get()) return false;
  }
  return true;
}

}  // namespace depotsync::repository
