#include "progress/progress.h"

#include "progress/tally.h"

namespace depotsync::progress {

namespace {

// Only these functions store values under the two keys; the holder carries the
// item of its kind and leaves the other empty, so a lookup of the wrong kind
// reads as absent.
struct Holder {
  std::shared_ptr<Reader> reader;
  std::shared_ptr<Writer> writer;
};

std::shared_ptr<Holder> HolderOf(const context::Context& ctx, const char* key) {
  return ctx.Value<Holder>(key);
}

}  // namespace

context::Context NewContextReader(const context::Context& ctx, std::shared_ptr<Reader> reader) {
  return ctx.WithValue(kReaderKey, std::make_shared<Holder>(Holder{std::move(reader), nullptr}));
}

context::Context NewContextWriter(const context::Context& ctx, std::shared_ptr<Writer> writer) {
  return ctx.WithValue(kWriterKey, std::make_shared<Holder>(Holder{nullptr, std::move(writer)}));
}

std::shared_ptr<Reader> ReaderFromContext(const context::Context& ctx) {
  auto holder = HolderOf(ctx, kReaderKey);
  return holder ? holder->reader : nullptr;
}

std::shared_ptr<Writer> WriterFromContext(const context::Context& ctx) {
  auto holder = HolderOf(ctx, kWriterKey);
  return holder ? holder->writer : nullptr;
}

context::Context NewContextTally(const context::Context& ctx, std::shared_ptr<Tally> tally) {
  return ctx.WithValue(kTallyKey, std::move(tally));
}

std::shared_ptr<Tally> TallyFromContext(const context::Context& ctx) {
  return ctx.Value<Tally>(kTallyKey);
}

}  // namespace depotsync::progress
