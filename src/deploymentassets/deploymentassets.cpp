/*
 * Pulls the cadence description out of a gzip-compressed tar archive. The first bytes are checked
 * for gzip, the file is rewound, and libarchive then walks the entries from the same descriptor.
 * An entry that matches is streamed through EntryReader into the YAML decoder without a temporary
 * file.
 */
#include "deploymentassets/deploymentassets.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <string_view>

#include "io/archive_handle.h"

namespace depotsync::deploymentassets {
namespace {

using io::ArchivePtr;
using io::ThrowArchiveError;

// The content of the current tar entry as a stream.
class EntryReader : public io::Reader {
 public:
  explicit EntryReader(archive* a) : a_(a) {}
  std::size_t Read(void* buf, std::size_t n) override {
    const la_ssize_t got = archive_read_data(a_, buf, n);
    if (got < 0) ThrowArchiveError(a_);
    return static_cast<std::size_t>(got);
  }

 private:
  archive* a_;
};

// Only a gzip stream is accepted; libarchive alone would also take a plain tar.
void CheckGzipHeader(io::FileReader& file) {
  unsigned char magic[2] = {0, 0};
  std::size_t got = 0;
  // Read may deliver fewer bytes than asked for, so the loop collects both. A file of 0 or 1 bytes
  // leaves got below 2 and is rejected.
  while (got < sizeof magic) {
    const std::size_t n = file.Read(magic + got, sizeof magic - got);
    if (n == 0) break;
    got += n;
  }
  if (got < sizeof magic || magic[0] != 0x1f || magic[1] != 0x8b)
    throw Error("gzip: invalid header");
  // libarchive reads from the descriptor's current position and must see the gzip header again.
  file.Seek(0, io::Whence::kStart);
}

bool IsDescription(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  return name != nullptr && std::string_view(name) == kCadenceMember &&
         archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
}

}  // namespace

DeploymentAssets New(const std::string& archive_path) {
  io::FileReader file(archive_path);
  CheckGzipHeader(file);
  ArchivePtr a(archive_read_new());
  if (!a) throw Error("archive: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), file.fd(), 65536) != ARCHIVE_OK) ThrowArchiveError(a.get());
  std::optional<CadenceSpec> spec;
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN is -20, so an entry with a mere warning is still used, while ARCHIVE_FAILED
    // (-25) and ARCHIVE_FATAL (-30) end the read.
    if (rc < ARCHIVE_WARN) ThrowArchiveError(a.get());
    if (!IsDescription(entry)) continue;  // skipped unread
    EntryReader reader(a.get());
    // Replaces the whole spec: a field missing from a later description is not filled in from an
    // earlier one.
    spec = ParseCadenceData(reader).Spec;
  }
  if (!spec) throw ErrNoCadenceData;
  return DeploymentAssets{std::move(*spec)};
}

}  // namespace depotsync::deploymentassets
