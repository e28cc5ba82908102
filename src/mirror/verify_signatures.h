// The signature files of a local apt repository, checked by verify: an
// InRelease must list the same files as the Release beside it, and with a
// keyring that the user names every signature is checked by gpgv.
#pragma once

#include <string>

#include "mirror/local_repo.h"
#include "mirror/verify_local.h"

namespace depotsync::mirror {

// Results for the signature files present (InRelease, Release.gpg), by their
// paths relative to the repository root; false when one is inconsistent or,
// with `keyring` given, its signature is not good (logged at Error "Failed to
// verify %s: %s"). Without a keyring the files are reported present at Info.
// Empty for a repository of another format. Call after the local index was
// parsed. Throws Error when gpgv cannot be run.
VerifyResult VerifyAptSignatures(LocalRepo& repo, const std::string& keyring);

}  // namespace depotsync::mirror
