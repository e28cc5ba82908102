// A readable, seekable stream that stops at the next Read or Seek once its
// operation's context has ended, so an interrupt ends a long local read (the
// verification of a large package) between two buffers.
#pragma once

#include <cstdint>

#include "context/context.h"
#include "io/io.h"

namespace depotsync::mirror {

class CancelWrapper final : public io::ReadSeeker {
 public:
  // `inner` is not owned and must outlive the wrapper.
  CancelWrapper(context::Context ctx, io::ReadSeeker& inner)
      : ctx_(std::move(ctx)), inner_(inner) {}

  // Both throw CancelledError, without touching the stream, once the context has ended.
  std::size_t Read(void* buf, std::size_t n) override;
  std::int64_t Seek(std::int64_t offset, io::Whence whence) override;

 private:
  context::Context ctx_;
  io::ReadSeeker& inner_;
};

}  // namespace depotsync::mirror
