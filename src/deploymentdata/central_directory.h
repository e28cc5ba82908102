// The member list of a ZIP archive in the order of its central directory.
// libarchive's seekable ZIP reader reads the central directory but hands out
// the members sorted by the offset of their data; the directory's own order
// decides which of two like-named members wins, so it is read here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/io.h"

namespace depotsync::deploymentdata {

struct CentralEntry {
  std::string name;
  std::uint64_t offset = 0;  // of the member's local header
};

// Reads the central directory of a classic (not ZIP64) archive. Returns
// nothing when the file has no such directory the reader understands; the
// caller then keeps the archive reader's own order. Leaves the position
// undefined.
std::optional<std::vector<CentralEntry>> ReadCentralDirectory(io::ReadSeeker& file);

}  // namespace depotsync::deploymentdata
