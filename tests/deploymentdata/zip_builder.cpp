/*
 * Builds a ZIP archive in one growing string: a local header, name and data for each member, then
 * the central directory, then the end record. What the first loop learns about a member is kept in
 * a Written, which the central loop reads back by member index, so both headers carry the same
 * values. Offsets are the string's length at that moment, so nothing may be inserted ahead of data
 * already written.
 */
#include "deploymentdata/zip_builder.h"

#include <zlib.h>

#include <cstdint>
#include <stdexcept>

namespace depotsync::testing {
namespace {

// Low byte first, as ZIP requires: through Put32, 0x04034b50 becomes the bytes 50 4b 03 04. Bits
// above the lowest 16 are dropped silently.
void Put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

// Window bits of -15 give a bare deflate stream without zlib header or trailer, the form ZIP
// stores. The buffer has deflateBound's worst-case size, so one Z_FINISH call can complete the
// stream.
std::string RawDeflate(const std::string& in) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Written {
  std::uint32_t offset, crc, csize, usize, method;
};

// The fields shared by local and central headers, from "version needed" on.
void PutCommon(std::string& out, const ZipMember& m, const Written& w) {
  Put16(out, 20);        // version needed
  Put16(out, 0);         // flags
  Put16(out, w.method);  // 0 stored, 8 deflated
  Put16(out, 0);         // time
  Put16(out, 0x21);      // date: 1980-01-01
  Put32(out, w.crc);
  Put32(out, w.csize);
  Put32(out, w.usize);
  Put16(out, static_cast<std::uint32_t>(m.name.size()));
  Put16(out, 0);  // extra length
}

}  // namespace

std::string BuildZip(const std::vector<ZipMember>& members,
                     const std::vector<std::size_t>& central_order) {
  std::string out;
  std::vector<Written> written;
  for (const auto& m : members) {
    const bool dir = !m.name.empty() && m.name.back() == '/';
    const std::string data = (m.deflate && !dir) ? RawDeflate(m.content) : m.content;
    Written w{static_cast<std::uint32_t>(out.size()), 0, static_cast<std::uint32_t>(data.size()),
              static_cast<std::uint32_t>(m.content.size()), (m.deflate && !dir) ? 8u : 0u};
    w.crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.content.data()),
                                             static_cast<uInt>(m.content.size())));
    // The XOR constant is not zero, so the result always differs from the real CRC, and both
    // headers get the same wrong value.
    if (m.corrupt_crc) w.crc ^= 0xdeadbeef;
    Put32(out, 0x04034b50);
    PutCommon(out, m, w);
    out += m.name;
    out += data;
    written.push_back(w);
  }
  std::vector<std::size_t> order = central_order;
  if (order.empty()) {
    for (std::size_t i = 0; i < members.size(); ++i) order.push_back(i);
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  for (std::size_t i : order) {
    // at() throws std::out_of_range for a bad index before written[i], which is unchecked, is
    // reached.
    const ZipMember& m = members.at(i);
    const bool dir = !m.name.empty() && m.name.back() == '/';
    Put32(out, 0x02014b50);
    Put16(out, (3u << 8) | 20u);  // made by: Unix
    PutCommon(out, m, written[i]);
    Put16(out, 0);  // comment length
    Put16(out, 0);  // disk
    Put16(out, 0);  // internal attributes
    // The Unix mode sits in the upper 16 bits, which readers honour because "made by" says Unix;
    // 0x10 is the DOS directory bit.
    Put32(out, dir ? ((040755u << 16) | 0x10u) : (0100644u << 16));
    Put32(out, written[i].offset);
    out += m.name;
  }
  // Must be taken before the end record is appended, or that record would count as part of the
  // directory.
  const auto cd_size = static_cast<std::uint32_t>(out.size()) - cd_offset;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<std::uint32_t>(order.size()));
  Put16(out, static_cast<std::uint32_t>(order.size()));
  Put32(out, cd_size);
  Put32(out, cd_offset);
  Put16(out, 0);
  return out;
}

}  // namespace depotsync::testing
