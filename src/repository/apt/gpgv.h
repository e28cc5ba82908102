// Checks OpenPGP signatures of an apt repository's index with gpgv from
// Debian, against a keyring that the user names. The program and its
// arguments are fixed here: they are passed as a vector (no shell), and the
// repository's content only ever becomes the files gpgv reads.
#pragma once

#include <string>
#include <vector>

namespace depotsync::repository::apt {

struct GpgvResult {
  bool good = false;   // gpgv ended with status 0 and reported a good signature
  std::string detail;  // what gpgv printed (shortened), for the log
};

// Runs "gpgv --status-fd 1 --keyring <keyring> -- <files...>": a cleartext-signed
// file alone, or a detached signature followed by the file it signs. A
// keyring path without a slash is taken relative to the working directory (gpgv
// itself would look for it in its home directory). Throws Error when gpgv
// cannot be started.
GpgvResult RunGpgv(const std::string& keyring, const std::vector<std::string>& files);

}  // namespace depotsync::repository::apt
