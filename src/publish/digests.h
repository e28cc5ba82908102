// The two digests of a file to upload, read once: the SHA-256 that the program
// keeps in the object's metadata and signs as the payload, and the MD5 that the
// store checks the body against (Content-MD5).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace depotsync::publish {

struct FileDigests {
  std::int64_t size = 0;
  std::string sha256_hex;
  std::string md5_base64;
};

// Of `length` bytes of `path` from `offset` (-1: to the end). Throws PathError.
FileDigests ReadDigests(const std::string& path, std::int64_t offset = 0, std::int64_t length = -1);

// Of a text sent as a body.
FileDigests TextDigests(std::string_view text);

// The SHA-256 of the whole file, hexadecimal.
std::string FileSHA256(const std::string& path);

}  // namespace depotsync::publish
