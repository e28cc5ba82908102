/*
 * Checks the console progress bar from the counting items down to the characters sent to a
 * terminal. A Bar hands out readers and writers that pass data through and add their sizes and
 * bytes to its shared total and current count, while a registry of workers keeps each item's
 * status by id. Start begins the drawing and Stop ends it with a last line, whose text comes from
 * RenderLine and a Snapshot. The output goes either to a string, which is no terminal, or to a
 * pseudo-terminal whose received bytes are examined.
 */
#include "progress/console/bar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logsetup/log.h"
#include "progress/console/items.h"
#include "progress/console/render.h"

namespace depotsync::progress::console {
namespace {

// A stream of `n` bytes that never repeats a position.
class CountingSource : public io::ReadSeeker {
 public:
  explicit CountingSource(std::int64_t n) : size_(n) {}
  // Moves the position without touching the buffer, because the tests look only at the counts. A
  // request past the end is cut to what is left, and at the end the result is 0, which readers
  // take as the end of the data.
  std::size_t Read(void*, std::size_t n) override {
    std::int64_t left = size_ - pos_;
    std::size_t got = left < static_cast<std::int64_t>(n) ? static_cast<std::size_t>(left) : n;
    pos_ += static_cast<std::int64_t>(got);
    return got;
  }
  std::int64_t Seek(std::int64_t offset, io::Whence whence) override {
    std::int64_t base = whence == io::Whence::kStart ? 0
                        : whence == io::Whence::kEnd ? size_
                                                     : pos_;
    pos_ = base + offset;
    return pos_;
  }

 private:
  std::int64_t size_;
  std::int64_t pos_ = 0;
};

// The small buffer makes the count build up over many reads with an uneven last one. For 100 bytes
// that is fourteen reads of 7, one of 2, and a final read that returns 0 and lets the item see the
// end.
std::int64_t Drain(io::Reader& r) {
  char buf[7];
  std::int64_t total = 0;
  for (std::size_t n; (n = r.Read(buf, sizeof buf)) > 0;) total += static_cast<std::int64_t>(n);
  return total;
}

TEST(BarTest, ItemsAddTheirSizesAndBytesToOneBar) {
  Bar bar;
  CountingSource source(100);
  io::StringWriter sink;
  auto reader = bar.Reader(&source);
  auto writer = bar.Writer(&sink);
  reader->WithSize(100);
  writer->WithSize(50);
  EXPECT_EQ(bar.Total(), 150);
  EXPECT_EQ(Drain(*reader), 100);
  writer->Write(std::string(50, 'x').data(), 50);
  EXPECT_EQ(bar.Current(), 150);
  EXPECT_EQ(sink.str(), std::string(50, 'x'));
  bar.IncrementTotalSize(25);
  EXPECT_EQ(bar.Total(), 175);
  // IncrementTotalSize adds to what the items announced, 150 + 25 = 175, but WithTotalSize
  // replaces the sum altogether.
  bar.WithTotalSize(10);
  EXPECT_EQ(bar.Total(), 10);
}

TEST(BarTest, WriterIsDoneOnceItsSizeIsWritten) {
  struct Case {
    const char* name;
    std::int64_t size;
    std::vector<std::size_t> writes;
    std::vector<Status> after_each;
  };
  // An item is done when the bytes written reach its size, and writing more than announced doesn't
  // undo that. Without a size the threshold is zero, so the first write already finishes it.
  const Case cases[] = {
      {"4 then 6 of 10", 10, {4, 6}, {kWriting, kDone}},
      {"12 of 10 at once", 10, {12}, {kDone}},
      {"never sized", 0, {1, 1}, {kDone, kDone}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bar bar;
    io::DiscardWriter sink;
    auto writer = bar.Writer(&sink);
    if (c.size != 0) writer->WithSize(c.size);
    // The bar returns the general writer interface, and the id needed to look up the worker's
    // status is found only on the concrete item.
    auto id = static_cast<ItemWriter&>(*writer).Settings().id;
    EXPECT_EQ(bar.Workers().Get(id), kWriting);
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      writer->Write(std::string(c.writes[i], 'w').data(), c.writes[i]);
      EXPECT_EQ(bar.Workers().Get(id), c.after_each[i]) << "after write " << i;
    }
  }
}

TEST(BarTest, RewindTakesBackOnlyTheLastAttempt) {
  Bar bar;
  io::DiscardWriter sink;
  // The item starts without a target, and WithWriter gives it one for each file or attempt. This
  // is how one item serves several files in turn.
  auto writer = bar.Writer(nullptr);
  writer->WithSize(10);
  const auto id = static_cast<ItemWriter&>(*writer).Settings().id;
  // A first file done, then two attempts at a second one: the first cut off.
  writer->WithWriter(&sink).Write("0123456789", 10);
  EXPECT_EQ(bar.Workers().Get(id), kDone);
  // Adds the size of the second file. The item itself announced only the first 10 bytes, so the
  // total becomes 20.
  bar.IncrementTotalSize(10);
  writer->WithWriter(&sink).Write("01234", 5);
  writer->WithWriter(nullptr);
  // The count stands at 15 here: 10 from the finished file and 5 from the attempt that was cut
  // off. Rewind removes just the 5, because the last WithWriter with a sink began a new attempt.
  writer->Rewind();
  EXPECT_EQ(bar.Current(), 10);
  writer->WithWriter(&sink).Write("0123456789", 10);
  EXPECT_EQ(bar.Current(), 20);
  EXPECT_EQ(bar.Total(), 20);
  // Rewinding twice takes back nothing more; a sized item is writing again.
  auto sized = bar.Writer(&sink);
  sized->WithSize(4);
  sized->Write("abcd", 4);
  const auto sized_id = static_cast<ItemWriter&>(*sized).Settings().id;
  EXPECT_EQ(bar.Workers().Get(sized_id), kDone);
  // The count goes from 24 back to 20 with the first call. The second finds nothing left to take
  // back, so it must not subtract the 4 bytes again.
  sized->Rewind();
  sized->Rewind();
  EXPECT_EQ(bar.Current(), 20);
  EXPECT_EQ(bar.Workers().Get(sized_id), kWriting);
}

// A negative size is added like any other, giving 1000 + 1000 - 300 - 200 = 1500, so work that
// turns out to be unnecessary can be taken out after it was announced.
TEST(BarTest, NegativeSizeRemovesWorkFromTheTotal) {
  Bar bar;
  auto writer = bar.Writer(nullptr);
  auto reader = bar.Reader(nullptr);
  writer->WithSize(1000);
  reader->WithSize(1000);
  writer->WithSize(-300);  // a blob that was already downloaded
  reader->WithSize(-200);  // a blob that the destination already has
  EXPECT_EQ(bar.Total(), 1500);
}

TEST(BarTest, ReaderAtEndIsCompleteAndNoLongerRemaining) {
  Bar bar;
  CountingSource a(10), b(10);
  auto first = bar.Reader(&a);
  auto second = bar.Reader(&b);
  EXPECT_EQ(bar.Workers().Len(), 2u);
  EXPECT_EQ(bar.Workers().Remaining(), 2u);
  // The first reader becomes complete by reaching the end of its source; no size was ever set. It
  // stays registered but no longer counts as remaining.
  Drain(*first);
  EXPECT_EQ(bar.Workers().Complete(), 1u);
  EXPECT_EQ(bar.Workers().Remaining(), 1u);
  auto id = static_cast<ItemReader&>(*first).Settings().id;
  EXPECT_EQ(bar.Workers().Get(id), kDone);
  // The second item is finished by id without reading anything, which shows that the registry
  // depends on the report and not on the bytes.
  bar.workDone(static_cast<ItemReader&>(*second).Settings().id);
  EXPECT_EQ(bar.Workers().Remaining(), 0u);
}

// The bar follows the read position, so a retry that rewinds does not count its
// bytes twice and a size probe (seek to the end and back) leaves no trace.
TEST(BarTest, SeekKeepsTheCountEqualToTheBytesReadOnce) {
  Bar bar;
  CountingSource source(100);
  auto reader = bar.Reader(&source);
  reader->WithSize(100);
  EXPECT_EQ(reader->Seek(0, io::Whence::kStart), 0);
  EXPECT_EQ(bar.Current(), 0);
  EXPECT_EQ(reader->Seek(0, io::Whence::kEnd), 100);
  EXPECT_EQ(reader->Seek(0, io::Whence::kStart), 0);
  EXPECT_EQ(bar.Current(), 0);
  char buf[30];
  reader->Read(buf, 30);
  EXPECT_EQ(bar.Current(), 30);
  reader->Seek(0, io::Whence::kStart);  // the upload is retried from the start
  EXPECT_EQ(bar.Current(), 0);
  // All 100 bytes are read again from the start. Had the seek not taken back the earlier 30, the
  // count would end at 130.
  EXPECT_EQ(Drain(*reader), 100);
  EXPECT_EQ(bar.Current(), 100);
}

TEST(BarTest, OutputSettingsAreRecordedPerItem) {
  Bar bar;
  auto writer = bar.Writer(nullptr);
  writer->WithPrefix("Packages/a.rpm").WithDisplayRate().WithSuffix("!").WithDisplayItemCount();
  // The later call wins, so the item count switched on just above is off again when the settings
  // are checked.
  writer->WithoutDisplayItemCount().WithDisplayElapsedTime();
  const auto& s = static_cast<ItemWriter&>(*writer).Settings();
  EXPECT_EQ(s.prefix, "Packages/a.rpm");
  EXPECT_EQ(s.suffix, "!");
  EXPECT_TRUE(s.displayRate);
  EXPECT_FALSE(s.displayItemCount);
  EXPECT_TRUE(s.displayElapstedTime);
  // The settings are copied here because the writer is a temporary that is gone at the end of the
  // statement. A reference would be left dangling.
  auto other = static_cast<ItemWriter&>(*bar.Writer(nullptr)).Settings();
  EXPECT_EQ(other.prefix, "");
  EXPECT_NE(other.id, s.id);
}

TEST(BarTest, ItemIdsAreVersion4Uuids) {
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // A version digit left to chance would still be a 4 once in sixteen tries, so one id proves
  // little and twenty are tested.
  for (int i = 0; i < 20; ++i) {
    std::string text = ItemIdText(NewItemId());
    EXPECT_TRUE(std::regex_match(text, form)) << text;
  }
}

TEST(BarTest, OffTerminalOnlyTheFinalLineIsWritten) {
  Bar bar;
  io::StringWriter out;
  bar.SetOutput(&out);
  io::DiscardWriter sink;
  auto writer = bar.Writer(&sink);
  writer->WithSize(2048);
  bar.Start();
  writer->Write(std::string(2048, 'x').data(), 2048);
  bar.Stop();
  // Carriage returns and escape sequences are for redrawing in place. In a log file or a pipe they
  // would be noise, so neither may appear.
  EXPECT_EQ(out.str().find('\r'), std::string::npos);
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
  EXPECT_TRUE(std::regex_match(
      out.str(), std::regex(R"(2\.00 KiB / 2\.00 KiB \[=+\] 100\.00% \S+ \S+/s 0s\n)")))
      << out.str();
  bar.Stop();  // a second stop draws nothing more
  EXPECT_EQ(std::count(out.str().begin(), out.str().end(), '\n'), 1);
}

TEST(BarTest, ItemBarCountsThingsAsPlainNumbers) {
  Bar bar;
  io::StringWriter out;
  bar.SetOutput(&out);
  // Item units turn off the byte formatting: the count reads 1024 and not 1.00 KiB, and the rate
  // has no unit either. With 1024 of 4096 counted the bar is a quarter full when it stops.
  bar.WithItemUnits().WithTotalSize(4096);
  bar.Start();
  for (int i = 0; i < 1024; ++i) bar.Increment(1);
  bar.Stop();
  EXPECT_EQ(bar.Current(), 1024);
  EXPECT_TRUE(
      std::regex_match(out.str(), std::regex(R"(1024 / 4096 \[=+>\.+\] 25\.00% [0-9.]+/s \S+\n)")))
      << out.str();
}

TEST(BarTest, NothingIsDrawnWithoutStart) {
  io::StringWriter out;
  {
    // The inner scope destroys the bar before the output is checked, so this covers its destructor
    // as well as Stop. The string is declared outside because it has to outlive the bar.
    Bar bar;
    bar.SetOutput(&out);
    bar.Writer(nullptr)->WithSize(10);
    bar.Stop();
  }
  EXPECT_EQ(out.str(), "");
}

// A pseudo-terminal of `columns` columns; the master side is drained by a thread.
class Pty {
 public:
  // The slave side can be opened only after grantpt and unlockpt on the master. O_NOCTTY keeps the
  // new terminal from becoming the controlling terminal of the test process.
  explicit Pty(int columns) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave_, 0);
    Resize(columns);
    // A terminal holds a limited amount of unread output, and a writer blocks once it is full.
    // Reading all the time keeps the bar moving. Until the join, seen_ belongs to this thread
    // alone.
    drain_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) seen_.append(buf, n);
    });
  }
  void Resize(int columns) {
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = 24;
    ::ioctl(master_, TIOCSWINSZ, &ws);
  }
  // Everything the terminal received (call once, at the end).
  std::string Finish() {
    ::close(slave_);
    // The thread's read returns only when every descriptor of the slave side is closed, so a
    // duplicate still open elsewhere would make this wait forever. After the join seen_ can be
    // read without a lock.
    drain_.join();
    ::close(master_);
    return seen_;
  }
  // The descriptor stays owned by this class, which closes it in Finish().
  int slave() const { return slave_; }

 private:
  int master_ = -1, slave_ = -1;
  std::thread drain_;
  std::string seen_;
};

// Many workers count on one bar while it redraws; the last frame shows the
// full count, fits the terminal and leaves the cursor on a fresh line.
TEST(BarTest, TerminalBarRedrawsInPlaceWhileWorkersCount) {
  Pty pty(60);
  FdOutput terminal(pty.slave());
  ASSERT_TRUE(terminal.IsTerminal());
  EXPECT_EQ(terminal.Columns(), 60);
  Bar bar;
  bar.SetOutput(&terminal);
  bar.Start();
  constexpr int kWorkers = 6;
  constexpr int kChunks = 2000;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    // Each thread makes its own items and sink, so the bar is the only thing they share. It is
    // captured by reference and must outlive the threads, which the joins below guarantee.
    workers.emplace_back([&bar] {
      io::DiscardWriter sink;
      auto writer = bar.Writer(&sink);
      writer->WithSize(kChunks * 512);
      writer->WithPrefix("item");
      std::string chunk(512, 'c');
      for (int i = 0; i < kChunks; ++i) writer->Write(chunk.data(), chunk.size());
      CountingSource source(4096);
      auto reader = bar.Reader(&source);
      reader->WithSize(4096);
      Drain(*reader);
    });
  }
  for (auto& t : workers) t.join();
  // The terminal shrinks from 60 to 50 columns after the counting is over, so the last frame shows
  // whether the bar asks for the width again before it draws.
  pty.Resize(50);
  bar.Stop();
  // Every worker used one writer and one reader, which makes twelve. They are counted here
  // although the items themselves were destroyed with their threads.
  EXPECT_EQ(bar.Workers().Complete(), static_cast<std::size_t>(2 * kWorkers));
  std::string seen = pty.Finish();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.substr(seen.size() - 2), "\r\n");  // the tty turns "\n" into "\r\n"
  std::string body = seen.substr(0, seen.size() - 2);
  // Frames overwrite each other on one line and each begins with a carriage return, so the text
  // after the last one is the final frame.
  std::string last = body.substr(body.rfind('\r') + 1);
  const std::string erase = "\x1b[K";
  ASSERT_GE(last.size(), erase.size());
  EXPECT_EQ(last.substr(last.size() - erase.size()), erase);
  // The erase sequence takes no room on the screen and has to go before the width is measured. The
  // limit of 49 leaves the last of the 50 columns free.
  last.resize(last.size() - erase.size());
  EXPECT_LE(last.size(), 49u) << last;
  // Six workers with 2000 * 512 + 4096 bytes each make 6168576 bytes, shown as 5.88 MiB on both
  // sides of the slash. A single lost update between threads would break the exact comparison
  // below.
  const std::int64_t expected = kWorkers * (kChunks * 512 + 4096);
  EXPECT_EQ(bar.Current(), expected);
  EXPECT_EQ(last.rfind(FormatBytes(expected) + " / " + FormatBytes(expected) + " [", 0), 0u)
      << last;
  EXPECT_TRUE(std::regex_match(last, std::regex(R"(.* \[=+\] 100\.00% .+/s 0s)"))) << last;
}

// Log records written to the console while the bar draws on the same
// terminal take the bar's line away first and get lines of their own; the bar
// comes back below them.
TEST(BarTest, LogRecordsGetLinesOfTheirOwnAboveTheBar) {
  Pty pty(80);
  FdOutput terminal(pty.slave());
  // The stream gets its own duplicate of the descriptor, because fclose closes what it was given
  // and the Pty still needs its slave side.
  std::FILE* console = ::fdopen(::dup(pty.slave()), "w");
  ASSERT_NE(console, nullptr);
  logsetup::SetupLogging(console, nullptr, false, false);
  const logsetup::Logger log("depotsync.test");
  Bar bar;
  bar.SetOutput(&terminal);
  bar.Start();
  io::DiscardWriter sink;
  auto writer = bar.Writer(&sink);
  writer->WithSize(1000);
  std::string chunk(100, 'c');
  constexpr int kRecords = 5;
  for (int i = 0; i < kRecords; ++i) {
    writer->Write(chunk.data(), chunk.size());
    // Waiting one redraw interval puts the bar on the line before the record arrives; otherwise
    // there might be nothing to erase.
    std::this_thread::sleep_for(Bar::kRedrawInterval);  // the bar is drawn in between
    DS_LOG_INFO(log, "record {}", i);
  }
  bar.Stop();
  DS_LOG_INFO(log, "after the bar");
  // Logging is reset before its stream is closed, so no record can go to a closed FILE. The stream
  // in turn is closed before Finish(), which waits for the last slave descriptor.
  logsetup::ResetLogging();
  std::fclose(console);
  std::string seen = pty.Finish();
  for (int i = 0; i < kRecords; ++i) {
    std::string record = "record " + std::to_string(i) + "\r\n";
    std::size_t at = seen.find(record);
    ASSERT_NE(at, std::string::npos) << i << ": " << seen;
    ASSERT_GE(at, 4u);
    // The four bytes are a carriage return and the three of the erase sequence. They must stand
    // directly before the record, or remains of the bar would share its line.
    EXPECT_EQ(seen.substr(at - 4, 4), "\r\x1b[K") << i << ": " << seen;
    // The bar is drawn again right below the record.
    EXPECT_EQ(seen.substr(at + record.size(), 1), "\r") << i;
    std::size_t below = at + record.size();
    // The bar's total has to turn up before the next line break, which means on the very line
    // under the record. It reads "1000 B" because amounts below 1024 are not scaled.
    EXPECT_LT(seen.find(" / 1000 B [", below), seen.find('\n', below)) << i << ": " << seen;
  }
  // Once the bar has stopped, records are plain lines again.
  std::size_t after = seen.find("after the bar");
  ASSERT_NE(after, std::string::npos);
  // A plain line break comes right before this record, with no erase sequence, so the stopped bar
  // no longer steps in.
  EXPECT_EQ(seen.substr(after - 2, 2), "\r\n");
}

TEST(RenderTest, ElementsAppearInTemplateOrderInByteUnits) {
  Snapshot s;
  s.current = 3 << 20;
  s.total = 12 << 20;
  // 3 MiB in 2 seconds is 1.50 MiB/s, and the 9 MiB still missing then take 6 seconds, the last
  // figure on the line.
  s.elapsed = std::chrono::seconds(2);
  std::string line = RenderLine(s, 80);
  EXPECT_EQ(line.size(), 80u);
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(3\.00 MiB / 12\.00 MiB \[=+>\.+\] 25\.00% 1\.50 MiB/s 6s)")))
      << line;
  auto bar = line.substr(line.find('['), line.find(']') - line.find('[') + 1);
  auto fill = std::count(bar.begin(), bar.end(), '=');
  // The two brackets are not part of the fill. The tolerance allows for whole characters and for
  // the arrow head, which is not counted as filled.
  EXPECT_NEAR(static_cast<double>(fill) / (bar.size() - 2), 0.25, 0.05);
}

TEST(RenderTest, LineFitsTheWidthAndDropsTheBarFirst) {
  Snapshot s{1536, 4096, std::chrono::seconds(1), ""};
  // The counts at the start take 19 characters and survive at every width. When 30 columns are too
  // few for all elements, the bar is the one to go.
  for (int width : {120, 60, 45, 30}) {
    SCOPED_TRACE(width);
    std::string line = RenderLine(s, width);
    EXPECT_LE(line.size(), static_cast<std::size_t>(width));
    EXPECT_EQ(line.rfind("1.50 KiB / 4.00 KiB", 0), 0u) << line;
  }
  EXPECT_EQ(RenderLine(s, 30).find('['), std::string::npos);
}

TEST(RenderTest, UnknownAndOverflowingTotals) {
  struct Case {
    Snapshot s;
    const char* pattern;
  };
  // A total of zero or less counts as unknown: it and the time left are shown as a question mark,
  // at 0%. When more than the total was done, the real count stays visible, but the share stops at
  // 100% and the time left at 0s.
  const Case cases[] = {
      {{0, 0, std::chrono::seconds(0), ""}, R"(0 B / \? \[>\.+\] 0\.00% 0 B/s \?)"},
      {{2048, 1024, std::chrono::seconds(1), ""}, R"(2\.00 KiB / 1\.00 KiB \[=+\] 100\.00% .* 0s)"},
      {{0, -500, std::chrono::seconds(1), "pre "}, R"(pre 0 B / \? \[>\.+\] 0\.00% 0 B/s \?)"},
  };
  for (const auto& c : cases) {
    std::string line = RenderLine(c.s, 70);
    EXPECT_TRUE(std::regex_match(line, std::regex(c.pattern))) << line;
  }
}

// Bytes stay whole numbers up to 1023 and get two decimals from the first larger unit on; a
// negative amount is scaled by its size and keeps its sign. Durations pad the smaller units to two
// digits: 3723 seconds are 3600 + 2 * 60 + 3, hence 1h02m03s.
TEST(RenderTest, ByteUnitsAndDurations) {
  EXPECT_EQ(FormatBytes(0), "0 B");
  EXPECT_EQ(FormatBytes(1023), "1023 B");
  EXPECT_EQ(FormatBytes(1024), "1.00 KiB");
  EXPECT_EQ(FormatBytes(5LL << 30), "5.00 GiB");
  EXPECT_EQ(FormatBytes(-1536), "-1.50 KiB");
  EXPECT_EQ(FormatDuration(std::chrono::seconds(59)), "59s");
  EXPECT_EQ(FormatDuration(std::chrono::seconds(123)), "2m03s");
  EXPECT_EQ(FormatDuration(std::chrono::seconds(3723)), "1h02m03s");
}

}  // namespace
}  // namespace depotsync::progress::console
