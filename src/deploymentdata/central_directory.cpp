/*
 * Reads the member names and header offsets of a ZIP file straight from its central directory. The
 * end record is searched for in the last bytes of the file, its fields locate the directory, and
 * the directory is loaded and split into entries. A structure that does not fit gives an empty
 * optional instead of an exception.
 */
#include "deploymentdata/central_directory.h"

#include <string_view>

namespace depotsync::deploymentdata {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::int64_t kMaxTail = kEndSize + 0xffff;  // end record + longest comment
constexpr std::uint32_t kMaxDirectorySize = 16 << 20;

// Little-endian: the bytes 50 4b give 0x4b50. The cast through unsigned char keeps bytes from 0x80
// up from being sign-extended. The caller must make sure that at + 1 lies inside the view.
std::uint32_t Get16(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}
std::uint32_t Get32(std::string_view b, std::size_t at) {
  return Get16(b, at) | Get16(b, at + 2) << 16;
}

// True only when n bytes arrived. After false, out still has length n but is only partly filled.
bool ReadFull(io::Reader& r, std::string& out, std::size_t n) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    const std::size_t k = r.Read(out.data() + got, n - got);
    if (k == 0) return false;
    got += k;
  }
  return true;
}

// Finds the last end record whose comment reaches exactly to the end of the file.
std::optional<std::size_t> FindEndRecord(std::string_view tail) {
  if (tail.size() < kEndSize) return std::nullopt;
  // The decrement happens in the condition, so the body sees tail.size() - kEndSize first and 0
  // last. A 22-byte tail starts at 1 and is tested once, at 0.
  for (std::size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
    // The length check rejects signature bytes that merely occur inside other data. In a 100-byte
    // tail, a record at 70 needs a comment length of 8: 70 + 22 + 8 = 100.
    if (Get32(tail, at) == kEndSignature && at + kEndSize + Get16(tail, at + 20) == tail.size()) {
      return at;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<CentralEntry>> ParseEntries(std::string_view dir, std::uint32_t count) {
  std::vector<CentralEntry> entries;
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The subtraction cannot wrap, because at only advances by records already found to fit.
    if (dir.size() - at < kCentralSize || Get32(dir, at) != kCentralSignature) return std::nullopt;
    const std::size_t name_len = Get16(dir, at + 28);
    const std::size_t extra_len = Get16(dir, at + 30);
    const std::size_t comment_len = Get16(dir, at + 32);
    const std::uint32_t offset = Get32(dir, at + 42);
    if (offset == 0xffffffff) return std::nullopt;  // ZIP64
    const std::size_t record = kCentralSize + name_len + extra_len + comment_len;
    if (dir.size() - at < record) return std::nullopt;
    entries.push_back({std::string(dir.substr(at + kCentralSize, name_len)), offset});
    at += record;
  }
  return entries;
}

}  // namespace

std::optional<std::vector<CentralEntry>> ReadCentralDirectory(io::ReadSeeker& file) {
  const std::int64_t size = file.Seek(0, io::Whence::kEnd);
  const std::int64_t tail_size = std::min(size, kMaxTail);
  file.Seek(size - tail_size, io::Whence::kStart);
  std::string tail;
  if (!ReadFull(file, tail, static_cast<std::size_t>(tail_size))) return std::nullopt;
  const auto end = FindEndRecord(tail);
  if (!end) return std::nullopt;
  const std::string_view rec = std::string_view(tail).substr(*end);
  const std::uint32_t count = Get16(rec, 10);
  const std::uint32_t dir_size = Get32(rec, 12);
  const std::uint32_t dir_offset = Get32(rec, 16);
  if (count == 0xffff || dir_size == 0xffffffff || dir_offset == 0xffffffff) return std::nullopt;
  // Widened to 64 bits so that the sum cannot wrap, and checked before the directory buffer is
  // allocated.
  if (dir_size > kMaxDirectorySize || static_cast<std::int64_t>(dir_offset) + dir_size > size) {
    return std::nullopt;
  }
  file.Seek(dir_offset, io::Whence::kStart);
  std::string dir;
  if (!ReadFull(file, dir, dir_size)) return std::nullopt;
  return ParseEntries(dir, count);
}

}  // namespace depotsync::deploymentdata
