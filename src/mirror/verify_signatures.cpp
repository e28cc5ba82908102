/*
 * Checks the signature files of a local apt repository and gives one result for each that is
 * present. InRelease is first checked against the repository's metadata and then, given a keyring,
 * by gpgv; the detached Release.gpg goes to gpgv together with the release file. A bad signature
 * is logged and becomes a false result, not an exception.
 */
#include "mirror/verify_signatures.h"

#include <sys/stat.h>

#include <vector>

#include "errors/error.h"
#include "io/io.h"
#include "logsetup/log.h"
#include "repository/apt/apt.h"
#include "repository/apt/gpgv.h"
#include "repository/apt/inrelease.h"

namespace depotsync::mirror {
namespace {

const logsetup::Logger logger("depotsync.mirror");

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// gpgv's verdict on `files` (the first names the signature); logs a bad one.
bool goodSignature(const std::string& keyring, const std::string& label,
                   const std::vector<std::string>& files) {
  const repository::apt::GpgvResult result = repository::apt::RunGpgv(keyring, files);
  if (!result.good) {
    DS_LOG_ERROR(logger, "Failed to verify {}: no good signature by a key of {}: {}", label,
                 keyring, result.detail);
    return false;
  }
  DS_LOG_DEBUG(logger, "good signature on {}: {}", label, result.detail);
  return true;
}

}  // namespace

VerifyResult VerifyAptSignatures(LocalRepo& repo, const std::string& keyring) {
  const auto* md = dynamic_cast<const repository::apt::AptMetadata*>(&repo.md());
  // Metadata of another type has no such signatures, so the result is empty and nothing is logged.
  if (md == nullptr) return {};
  const std::string dists = "dists/" + md->suite() + "/";
  const std::string inrelease = dists + "InRelease";
  const std::string detached = dists + "Release.gpg";
  const std::string release = md->MetadataPath();
  VerifyResult results;

  if (exists(repo.FilePath(inrelease))) {
    bool ok = true;
    try {
      io::FileReader in(repo.FilePath(inrelease));
      repository::apt::CheckInRelease(*md, inrelease, in);
    } catch (const CancelledError&) {
      // Caught ahead of the general handler so that an interrupt ends the check instead of being
      // recorded as a failed file.
      throw;
    } catch (const Error& e) {
      DS_LOG_ERROR(logger, "Failed to verify {}: {}", inrelease, e.what());
      ok = false;
    }
    // gpgv runs only when the content check passed, since the result is already false otherwise.
    if (ok && !keyring.empty()) ok = goodSignature(keyring, inrelease, {repo.FilePath(inrelease)});
    results[inrelease] = ok;
  }
  if (exists(repo.FilePath(detached))) {
    // Without a keyring the test stops before gpgv, so true then means only that the file is
    // present.
    results[detached] =
        keyring.empty() ||
        goodSignature(keyring, detached, {repo.FilePath(detached), repo.FilePath(release)});
  }
  if (results.empty()) {
    if (!keyring.empty()) {
      DS_LOG_WARNING(logger, "Repository {}: not signed (no {} or {})", repo.path(), inrelease,
                     detached);
    }
  } else if (keyring.empty()) {
    for (const auto& [file, ok] : results) {
      DS_LOG_INFO(logger, "Repository {}: {} present, signature not checked (no --apt-keyring)",
                  repo.path(), file);
    }
  }
  return results;
}

}  // namespace depotsync::mirror
