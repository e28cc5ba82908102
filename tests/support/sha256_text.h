// Test helper: the "sha256:<hex>" digest of a text, as registries name blobs.
#pragma once

#include <string>

#include "verify/digest.h"

namespace depotsync::testsupport {

inline std::string Sha256Digest(const std::string& text) {
  verify::Hasher h(verify::DigestAlgorithm::kSHA256);
  h.Update(text.data(), text.size());
  return "sha256:" + verify::HexEncode(h.Final());
}

}  // namespace depotsync::testsupport
