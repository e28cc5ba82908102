// The yum index documents as the program reads them: repodata/repomd.xml, which
// lists the metadata files, and the gzip-compressed primary file, which lists the
// packages. Elements and attributes match by local name; names not listed here
// are ignored; integers are signed 64-bit decimals (empty text reads as 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "io/io.h"

namespace depotsync::repomd {

// A digest name ("sha256", ...) and its hexadecimal text, as written.
struct Checksum {
  std::string Type;
  std::string Value;
};

// The "href" of a "location" element.
struct Loc {
  std::string Path;
};

// One "data" element of repomd.xml.
struct Data {
  std::string Type;  // attribute "type", e.g. "primary"
  Loc Location;
  std::int64_t Timestamp = 0;
  std::int64_t Size = 0;  // file size in bytes
  Checksum CheckSum;
  std::int64_t OpenSize = 0;  // size after decompression
  Checksum OpenCheckSum;
};

struct RepoMD {
  std::int64_t Revision = 0;
  std::vector<repomd::Data> Data;
  // Filled after parsing, keyed by Type; a later entry replaces an earlier one.
  std::map<std::string, repomd::Data> TypeMap;
};

// A real repomd.xml lists a few dozen files in some kilobytes; a longer one is
// refused rather than turned into an endless list of records.
inline constexpr std::size_t kMaxRepoMDBytes = std::size_t{1} << 20;

// Decodes repomd.xml (no decompression). Throws the XML reader's error, a
// bounds::LimitError for a document over kMaxRepoMDBytes and a
// bounds::SizeError for a "size" or "open-size" outside 0..bounds::kMaxSize.
RepoMD ParseRepoMD(io::Reader& in);

}  // namespace depotsync::repomd
