// Writes small ZIP archives byte by byte for tests, with control over what a
// general-purpose writer would not allow: the order of the central directory
// apart from the order of the members, members missing from the central
// directory, and a wrong CRC.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace depotsync::testing {

struct ZipMember {
  std::string name;  // a name ending in "/" is written as a directory
  std::string content;
  bool deflate = false;
  bool corrupt_crc = false;
};

// `central_order` lists the member indexes in central-directory order; empty
// means all members in their own order. Members not listed are left out of the
// central directory (their data stays in the file).
std::string BuildZip(const std::vector<ZipMember>& members,
                     const std::vector<std::size_t>& central_order = {});

}  // namespace depotsync::testing
