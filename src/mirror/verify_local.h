// Work on a local copy alone, without the network: re-reading every package
// file its index lists against the index's digest, and removing the files of
// versions that are not the newest of their name.
#pragma once

#include <exception>
#include <map>
#include <string>

#include "context/context.h"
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

// Parses the local index (its error is thrown with no result), reduces the
// packages to the newest ones when cfg().Latest is set, warns once per path
// listed twice, and tests every file in cfg().Workers threads with a bar each
// (bars are always shown).
VerifyOutcome Verify(LocalRepo& repo, const context::Context& ctx);

// Reads the package's file through `bar` and a cancellation check into the
// digest test; throws the open, read, mismatch ("digest mismatch: ..."),
// "unsupported hash" or cancellation error.
void verifyOne(const LocalRepo& repo, const context::Context& ctx, const repository::Package& pkg,
               progress::Reader& bar);

// Parses the local index and removes the file of every listed package whose
// HashKey is not among the newest versions of its name (ties all kept). Files
// already absent are skipped; a removal error ends the cleanup and is thrown.
void CleanupOldPackages(LocalRepo& repo);

}  // namespace depotsync::mirror
