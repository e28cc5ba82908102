/*
 * Extracts the certificates, signing key and order file from a ZIP archive into one
 * DeploymentData. The central directory is read first, then libarchive visits the members and
 * loads the content of those whose names match. The members are applied only afterwards, in
 * directory order where the two lists agree. That order matters, because a later member overwrites
 * or merges into what an earlier one set.
 */
#include "deploymentdata/deploymentdata.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include "deploymentdata/central_directory.h"
#include "errors/error.h"
#include "io/archive_handle.h"
#include "io/io.h"
#include "logsetup/log.h"

namespace depotsync::deploymentdata {
namespace {

const logsetup::Logger kLog("deploymentdata");

// The certificates, key and order file are a few kilobytes; a member larger
// than this is refused instead of being read into memory.
constexpr la_int64_t kMaxMemberSize = 16 << 20;

enum class Target { kCACert, kClientCert, kOrder, kSigningKey };

struct Suffix {
  std::string_view suffix;
  Target target;
};

// Tested in this order; the first suffix that fits decides.
constexpr std::array<Suffix, 4> kSuffixes = {{
    {"ZAV_CA_Certificate.pem", Target::kCACert},
    {"entitlement_certificate.pem", Target::kClientCert},
    {"order.oom", Target::kOrder},
    {"cosign_release_2023.pub", Target::kSigningKey},
}};

// Only the end of the name counts, so "a/order.oom" and "my-order.oom" both match. The pointer
// refers to the constant table and stays valid.
const Suffix* MatchSuffix(std::string_view name) {
  for (const auto& s : kSuffixes) {
    if (name.ends_with(s.suffix)) return &s;
  }
  return nullptr;
}

using io::ArchivePtr;
using io::ThrowArchiveError;

std::string ReadMember(archive* a, std::string_view name) {
  std::string content;
  std::array<char, 16384> buf;
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) ThrowArchiveError(a);
    if (n == 0) return content;
    // Measures the bytes actually unpacked, not a size declared in the archive. Exactly 16777216
    // bytes are still accepted.
    if (static_cast<la_int64_t>(content.size()) + n > kMaxMemberSize) {
      throw Error(fmt::format("zip: member {} is larger than {} bytes", name, kMaxMemberSize));
    }
    content.append(buf.data(), static_cast<std::size_t>(n));
  }
}

void Store(DeploymentData& data, Target target, std::string content) {
  switch (target) {
    case Target::kCACert:
      data.CACert = std::move(content);
      break;
    case Target::kClientCert:
      data.ClientCert = std::move(content);
      break;
    case Target::kSigningKey:
      data.ContainerSigningPublicKey = std::move(content);
      break;
    case Target::kOrder:
      // Unlike the other targets, this one is decoded into the existing record, so values from an
      // earlier order file survive where the new one lacks the key.
      DecodeOrderOOM(content, data.OrderOOM);
      break;
  }
}

// One member as the archive reader hands it out (sorted by data offset), with
// its content when its name matched.
struct Visited {
  // Filled in for members without a match too, since ApplyOrder compares the names one by one.
  std::string name;
  const Suffix* match = nullptr;
  std::string content;
};

std::vector<Visited> ReadMembers(io::FileReader& file) {
  ArchivePtr a(archive_read_new());
  if (!a) throw Error("archive: out of memory");
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_fd(a.get(), file.fd(), 16384) != ARCHIVE_OK) ThrowArchiveError(a.get());
  std::vector<Visited> visited;
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return visited;
    if (rc < ARCHIVE_WARN) ThrowArchiveError(a.get());
    const char* raw_name = archive_entry_pathname(entry);
    // The first call can return null when the name cannot be expressed in the current locale. If
    // the UTF-8 form is missing as well, the name becomes empty and matches no suffix.
    if (raw_name == nullptr) raw_name = archive_entry_pathname_utf8(entry);
    Visited v{raw_name != nullptr ? raw_name : "", nullptr, {}};
    DS_LOG_DEBUG(kLog, "evaluating path: {}", v.name);
    if (archive_entry_filetype(entry) != AE_IFDIR) v.match = MatchSuffix(v.name);
    // Must happen before the next header is requested, because that moves the archive past this
    // member's data.
    if (v.match != nullptr) v.content = ReadMember(a.get(), v.name);
    // Directories and unmatched members are kept as well; dropping them would make the count
    // differ from the central directory's and lose its order.
    visited.push_back(std::move(v));
  }
}

// The order in which to apply the members: that of the central directory when
// it lists exactly the members the reader handed out, else the reader's own.
std::vector<std::size_t> ApplyOrder(const std::vector<Visited>& visited,
                                    const std::optional<std::vector<CentralEntry>>& directory) {
  std::vector<std::size_t> order(visited.size());
  std::iota(order.begin(), order.end(), 0);
  if (!directory || directory->size() != visited.size()) return order;
  std::vector<std::size_t> by_offset(directory->size());
  std::iota(by_offset.begin(), by_offset.end(), 0);
  // Sorting the directory by offset reproduces the reader's sequence, so position k in both lists
  // should be the same member. The stable sort keeps entries with equal offsets in directory
  // order.
  std::stable_sort(by_offset.begin(), by_offset.end(), [&](std::size_t x, std::size_t y) {
    return (*directory)[x].offset < (*directory)[y].offset;
  });
  std::vector<std::size_t> visited_of(directory->size());
  for (std::size_t k = 0; k < by_offset.size(); ++k) {
    // One differing name means the lists cannot be paired, and the half-filled mapping is dropped
    // for the reader's order.
    if ((*directory)[by_offset[k]].name != visited[k].name) return order;
    // Example: the directory lists A at offset 500, then B at 0. The reader visits B, A, and
    // by_offset is {1, 0}. This sets visited_of[1] = 0 and visited_of[0] = 1, so the result {1, 0}
    // applies A first and B last.
    visited_of[by_offset[k]] = k;
  }
  return visited_of;
}

}  // namespace

DeploymentData New(const std::string& archive_path) {
  io::FileReader file(archive_path);
  const auto directory = ReadCentralDirectory(file);
  // Reading the directory leaves the position undefined, and libarchive goes on to use the same
  // descriptor.
  file.Seek(0, io::Whence::kStart);
  const std::vector<Visited> visited = ReadMembers(file);
  DeploymentData data;
  for (std::size_t i : ApplyOrder(visited, directory)) {
    if (visited[i].match != nullptr) Store(data, visited[i].match->target, visited[i].content);
  }
  return data;
}

}  // namespace depotsync::deploymentdata
