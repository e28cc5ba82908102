// InRelease, the suite's Release file wrapped in an OpenPGP cleartext
// signature: the text that the signature covers, and the test that it lists
// the same files as the Release file beside it.
#pragma once

#include <string>
#include <string_view>

#include "io/io.h"

namespace depotsync::repository::apt {

class AptMetadata;

// The signed text of a cleartext-signed message: the lines between the armor
// headers and "-----BEGIN PGP SIGNATURE-----", dash-escaping undone, each line
// ending in a line feed. Throws Error("not a cleartext-signed message") for
// anything else.
std::string SignedText(std::string_view message);

// Reads an InRelease file (at most kMaxReleaseBytes) and throws Error when its
// signed text is no Release paragraph or lists other files, sizes or digests
// than `release`, the parsed Release of the same suite. `path` names the file
// in the message.
void CheckInRelease(const AptMetadata& release, const std::string& path, io::Reader& in);

}  // namespace depotsync::repository::apt
