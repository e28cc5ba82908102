// The digest checks of the image cache: a verifying writer for downloads into
// it and a verifying reader for files already in it. Both take digests as they
// stand in manifests ("sha256:<hex>").
#pragma once

#include <exception>
#include <string_view>

#include "io/io.h"
#include "verify/verify.h"

namespace depotsync::registry {

// A writer that passes everything to `destination` and hashes it; its Close()
// throws verify::DigestMismatchError when the content does not match `digest`.
// Throws the location::parseDigest error for a digest it cannot check.
verify::Writer verifyWriter(io::Writer& destination, std::string_view digest);

struct VerifyResult {
  bool matched = false;
  std::exception_ptr error;  // why not: the mismatch, the read or the digest error
};
// Reads `reader` to its end and compares its content with `digest`.
VerifyResult VerifyReader(io::Reader& reader, std::string_view digest);

}  // namespace depotsync::registry
