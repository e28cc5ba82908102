// An owned libarchive read handle and the error of its last failure, shared by
// the readers of the deployment-data ZIP and the deployment-assets tar.gz.
#pragma once

#include <archive.h>

#include <memory>

#include "errors/error.h"

namespace depotsync::io {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// The archive reader's own error text, passed on as it stands.
[[noreturn]] inline void ThrowArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  throw Error(text != nullptr ? text : "archive: unknown error");
}

}  // namespace depotsync::io
