// Standard base64 (RFC 4648 alphabet with "=" padding), as the signature
// annotation carries it.
#pragma once

#include <string>
#include <string_view>

namespace depotsync::registry::signature {

// The bytes that `text` encodes. Line breaks are skipped, as a signature
// written across lines still decodes; anything else outside the alphabet, a
// length that is not a whole number of quanta or misplaced padding throws an
// Error "illegal base64 data at input byte %d".
std::string DecodeBase64(std::string_view text);

}  // namespace depotsync::registry::signature
