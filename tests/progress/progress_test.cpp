/*
 * Checks that one context can carry a progress reader and a progress writer, each stored under its
 * own key and found again by its own accessor. The items come from a console bar opened on null
 * streams, which is enough because the tests compare pointers and move no bytes.
 */
#include "progress/progress.h"

#include <gtest/gtest.h>

#include "progress/console/bar.h"

namespace depotsync::progress {
namespace {

TEST(ProgressContextTest, ItemsTravelUnderTheirOwnKeys) {
  auto bar = console::New();
  auto reader = bar->Reader(nullptr);
  auto writer = bar->Writer(nullptr);
  context::Context base;
  EXPECT_EQ(ReaderFromContext(base), nullptr);
  EXPECT_EQ(WriterFromContext(base), nullptr);

  auto with_reader = NewContextReader(base, reader);
  EXPECT_EQ(ReaderFromContext(with_reader), reader);
  EXPECT_EQ(WriterFromContext(with_reader), nullptr);

  auto with_both = NewContextWriter(with_reader, writer);
  EXPECT_EQ(ReaderFromContext(with_both), reader);
  EXPECT_EQ(WriterFromContext(with_both), writer);
  // The parent context is unchanged and a cancellable child keeps the values.
  EXPECT_EQ(WriterFromContext(with_reader), nullptr);
  auto [child, cancel] = with_both.WithCancel();
  EXPECT_EQ(WriterFromContext(child), writer);
  cancel();
  EXPECT_TRUE(child.Cancelled());
}

TEST(ProgressContextTest, KeysHaveTheDocumentedNames) {
  auto bar = console::New();
  auto writer = bar->Writer(nullptr);
  auto ctx = NewContextWriter(context::Context{}, writer);
  // Going past the accessors to the raw key strings pins their spelling: a renamed key would fail
  // here while the accessors still agreed.
  EXPECT_NE(ctx.Value<void>("progress_bar_writer"), nullptr);
  EXPECT_EQ(ctx.Value<void>("progress_bar_reader"), nullptr);
}

}  // namespace
}  // namespace depotsync::progress
