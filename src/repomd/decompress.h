// Decompression of repository metadata files in every compression the repository
// tools write: gzip, zstd, xz and bzip2, told apart by their magic bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "io/io.h"

namespace depotsync::repomd {

enum class Compression { kNone, kGzip, kZstd, kXz, kBzip2 };

// "none", "gzip", "zstd", "xz", "bzip2".
std::string_view CompressionName(Compression c);

// The compression whose magic bytes start `head` (zstd's skippable frames
// included); nullopt when `head` starts no compressed stream. Six bytes tell
// every format apart.
std::optional<Compression> CompressionByMagic(std::string_view head);
inline constexpr std::size_t kMagicBytes = 6;

// The compression a file name suggests by its suffix: .gz, .zst/.zstd, .xz,
// .bz2; kNone for .xml; nullopt for any other name.
std::optional<Compression> CompressionBySuffix(std::string_view path);

// What a decompressor may hold for back references, whatever a stream's header
// asks for: the zstd window and the memory of the xz decoder, each 128 MiB, as
// much as the standard tools write at their strongest settings (zstd --ultra
// -22 or --long, xz -9e) and what the zstd tool itself decodes without being
// told otherwise. gzip's window is 32 KiB and bzip2's blocks at most 900 kB by
// their formats. Beyond it a stream fails with a bounds::LimitError.
inline constexpr std::uint64_t kMaxWindowBytes = std::uint64_t{128} << 20;

// The decompressed content of the stream read from `src`, in the compression
// its first bytes show. `path` is only a hint: a stream whose magic bytes
// show no compression is read as it is when the name ends in .xml, and is
// otherwise refused with "<format>: invalid header", naming the format the
// suffix suggests (gzip when it suggests none). Concatenated members (gzip),
// frames (zstd) and streams (xz, bzip2) are one stream; anything after a
// complete one that is not another throws the format's "invalid header", a
// cut-off stream "unexpected EOF", a damaged one "<format>: invalid checksum"
// or "<format>: corrupt input...".
std::unique_ptr<io::Reader> Decompress(io::Reader& src, std::string_view path = {});

// The content of `src` for an index that may also be stored plain (apt's
// Packages beside Packages.gz and Packages.xz): decompressed as Decompress does
// when its first bytes show a compression, else read as it is. The file's name
// plays no part.
std::unique_ptr<io::Reader> DecompressIfCompressed(io::Reader& src);

}  // namespace depotsync::repomd
