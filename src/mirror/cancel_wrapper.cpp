/*
 * Each call checks the context first, then forwards to the wrapped stream and returns its result
 * unchanged.
 */
#include "mirror/cancel_wrapper.h"

namespace depotsync::mirror {

std::size_t CancelWrapper::Read(void* buf, std::size_t n) {
  ctx_.ThrowIfCancelled();
  return inner_.Read(buf, n);
}

std::int64_t CancelWrapper::Seek(std::int64_t offset, io::Whence whence) {
  ctx_.ThrowIfCancelled();
  return inner_.Seek(offset, whence);
}

}  // namespace depotsync::mirror
