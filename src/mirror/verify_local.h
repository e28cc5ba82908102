// Work on a local copy alone, without the network: re-reading every package
// file its index lists against the index's digest, and removing the files of
// versions that are not the newest of their name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <string>

#include "context/context.h"
#include "errors/error.h"
#include "mirror/local_repo.h"
#include "progress/progress.h"
#include "repository/repository.h"

namespace depotsync::mirror {

// Package Path (relative to the repository root) -> whether its digest matched.
using VerifyResult = std::map<std::string, bool>;

// Verify's outcome: the per-file results and, when the operation's context was
// cancelled, the cancellation error (the results are then those gathered so
// far). A failing file is no error: its result is false and it is logged.
struct VerifyOutcome {
  VerifyResult results;
  std::exception_ptr error;  // null unless interrupted
};

// Exit status of a verification that found failed files.
inline constexpr int kVerifyFailedStatus = 2;

// The end of a verification (of local repositories or of the image cache) that
// found files not matching their digests, after the files were reported.
// Text: "verification failed for <n> file(s)".
class VerifyFailedError : public ExitStatusError {
 public:
  explicit VerifyFailedError(std::size_t failed_files);
};

// Parses the local index (its error is thrown with no result), reduces the
// packages to the newest ones when cfg().Latest is set, warns once per path
// listed twice, and tests every file in cfg().Workers threads with a bar each
// (bars are always shown). A package's files are its own and those of its
// sub-packages (an image's blobs, which versions of one image share).
VerifyOutcome Verify(LocalRepo& repo, const context::Context& ctx);

// Parses the local index and removes the file of every listed package whose
// HashKey is not among the newest versions of its name (ties all kept). Files
// already absent are skipped, and so is a file that a kept package also lists;
// a removal error ends the cleanup and is thrown. Returns the files removed
// and their bytes.
struct Removal {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};
Removal CleanupOldPackages(LocalRepo& repo);

}  // namespace depotsync::mirror
