#include "repomd/xml_pieces.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "repomd/xml_driver.h"

namespace depotsync::repomd {

namespace {

constexpr std::size_t kBlock = std::size_t{64} * 1024;
// The sequential parse reads larger blocks: expat scans an unfinished token
// again from its start with every block, so a token of megabytes (refused in
// the end by the parser's memory bound) costs blocks squared.
constexpr std::size_t kSequentialBlock = std::size_t{1} << 20;
// A document whose head is longer than this is parsed in sequence.
constexpr std::size_t kMaxHead = std::size_t{1} << 20;

// A growable byte buffer that does not zero what it is about to overwrite.
class Bytes {
 public:
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }
  void truncate(std::size_t n) { size_ = n; }
  // Room for `n` more bytes at end(); commit them with grow().
  char* end(std::size_t n) {
    if (size_ + n > cap_) {
      std::size_t cap = std::max(size_ + n, cap_ * 2);
      std::unique_ptr<char[]> data(new char[cap]);
      if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
      data_ = std::move(data);
      cap_ = cap;
    }
    return data_.get() + size_;
  }
  void grow(std::size_t n) { size_ += n; }
  void append(std::string_view s) {
    if (s.empty()) return;
    std::memcpy(end(s.size()), s.data(), s.size());
    size_ += s.size();
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// Forwards the events inside the root to a piece handler, and the root start
// tag to the parse once.
class RootFilter : public Handler {
 public:
  RootFilter(PieceParse& parse, PieceHandler& piece, bool& root_reported)
      : parse_(parse), piece_(piece), root_reported_(root_reported) {}
  void Start(int depth, std::string_view local, const Attributes& attrs) override {
    if (depth > 1) {
      piece_.Start(depth, local, attrs);
    } else if (!root_reported_) {
      root_reported_ = true;
      parse_.Root(attrs);
    }
  }
  void End(int depth, std::string_view local) override {
    if (depth > 1) piece_.End(depth, local);
  }
  void Text(int depth, std::string_view text) override {
    if (depth > 1) piece_.Text(depth, text);
  }

 private:
  PieceParse& parse_;
  PieceHandler& piece_;
  bool& root_reported_;
};

class PieceEngine {
 public:
  PieceEngine(io::Reader& in, std::string_view element, PieceParse& parse,
              const PieceOptions& options)
      : in_(in),
        element_end_("</" + std::string(element) + ">"),
        parse_(parse),
        piece_bytes_(std::max<std::size_t>(options.piece_bytes, 1)),
        max_piece_bytes_(options.max_piece_bytes),
        piece_memory_(std::max(kDefaultParserMemory / 2, 4 * max_piece_bytes_)),
        sequential_memory_(std::max(kDefaultParserMemory, 8 * max_piece_bytes_)),
        stats_(options.stats != nullptr ? *options.stats : own_stats_) {
    stats_ = PieceStats{};
    int workers = options.workers > 0 ? options.workers
                                      : static_cast<int>(std::thread::hardware_concurrency());
    workers_ = std::clamp(workers, 1, 8);
  }
  ~PieceEngine() { stopWorkers(); }
  PieceEngine(const PieceEngine&) = delete;
  PieceEngine& operator=(const PieceEngine&) = delete;

  void Run();

 private:
  enum class State { kFree, kFilled, kParsing, kParsed };
  struct Slot {
    Bytes raw;
    std::unique_ptr<PieceHandler> handler;
    State state = State::kFree;
    bool ok = false;               // parsed as a run of whole elements
    bool last = false;             // ends at the end of the document
    std::int64_t line_breaks = 0;  // in raw, as expat counts them
  };

  Slot& slot(std::uint64_t seq) { return slots_[seq % slots_.size()]; }
  std::size_t read(Bytes& buf, std::size_t want);
  bool readHead();
  bool fill(Slot& s);
  void work();
  void parsePiece(Slot& s);
  void sequential(std::uint64_t from);
  void stopWorkers();

  io::Reader& in_;
  const std::string element_end_;
  PieceParse& parse_;
  const std::size_t piece_bytes_;
  const std::size_t max_piece_bytes_;
  const std::size_t piece_memory_;       // for the expat parser of a piece
  const std::size_t sequential_memory_;  // for the one of the sequential parse
  PieceStats own_stats_;
  PieceStats& stats_;
  int workers_ = 1;
  bool root_reported_ = false;
  std::string head_;        // the document up to and including the root start tag
  std::string close_root_;  // the root's end tag
  Bytes carry_;             // read beyond the last cut
  bool input_done_ = false;
  std::exception_ptr input_error_;
  std::int64_t line_offset_ = 0;  // lines of the pieces drained so far

  std::vector<Slot> slots_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::uint64_t filled_ = 0;  // guarded by mu_: pieces handed to the workers
  std::uint64_t taken_ = 0;   // guarded by mu_: pieces a worker took
  bool stop_ = false;         // guarded by mu_
  std::vector<std::thread> threads_;
};

// Appends up to `want` bytes of input to `buf`. 0: the input ended, or failed
// (input_error_ then holds why).
std::size_t PieceEngine::read(Bytes& buf, std::size_t want) {
  std::size_t n = 0;
  try {
    n = in_.Read(buf.end(want), want);
  } catch (...) {
    input_error_ = std::current_exception();
  }
  if (n == 0) input_done_ = true;
  buf.grow(n);
  return n;
}

// Reads until the root start tag has been parsed. False: the document is
// parsed in sequence from its first byte (kept in carry_).
bool PieceEngine::readHead() {
  std::unique_ptr<PieceHandler> none = parse_.NewPiece();
  RootFilter filter(parse_, *none, root_reported_);
  XMLDriver head(filter);
  head.StopAtRoot();
  while (!head.RootSeen()) {
    if (carry_.size() > kMaxHead) return false;
    std::size_t n = read(carry_, kBlock);
    if (n == 0) return false;
    head.ParseChunk(carry_.view().substr(carry_.size() - n), false);
  }
  auto start = static_cast<std::size_t>(head.RootStart());
  auto end = static_cast<std::size_t>(head.RootEnd());
  std::string_view tag = carry_.view().substr(start, end - start);
  if (tag.size() < 2 || tag.substr(tag.size() - 2) == "/>") return false;  // an empty root
  std::string_view name = tag.substr(1, tag.find_first_of(" \t\r\n/>") - 1);
  head_.assign(carry_.view().substr(0, end));
  close_root_ = "</" + std::string(name) + ">";
  std::string rest(carry_.view().substr(end));
  carry_.clear();
  carry_.append(rest);
  return true;
}

// Fills a piece from what was carried over and the input, up to the first end
// tag of the element at or after piece_bytes_. False: the piece is not to be
// parsed on its own (no end tag within the size limit, or the input failed);
// it is parsed in sequence with everything after it.
bool PieceEngine::fill(Slot& s) {
  s.raw.clear();
  s.raw.append(carry_.view());
  carry_.clear();
  s.last = false;
  const std::size_t len = element_end_.size();
  std::size_t begin = piece_bytes_ - std::min(piece_bytes_, len);  // where the search starts
  for (;;) {
    if (s.raw.size() >= piece_bytes_) {
      std::size_t at = s.raw.view().find(element_end_, begin);
      if (at != std::string_view::npos) {
        carry_.append(s.raw.view().substr(at + len));
        s.raw.truncate(at + len);
        return true;
      }
      if (s.raw.size() >= max_piece_bytes_) return false;
      begin = std::max(begin, s.raw.size() - std::min(s.raw.size(), len - 1));
    }
    std::size_t want =
        s.raw.size() < piece_bytes_ ? std::min(piece_bytes_ - s.raw.size(), kBlock) : kBlock;
    if (read(s.raw, want) == 0) {
      s.last = !input_error_;
      return s.last;
    }
  }
}

void PieceEngine::parsePiece(Slot& s) {
  s.handler->Clear();
  try {
    bool reported = true;  // the root is the head's, reported already
    RootFilter filter(parse_, *s.handler, reported);
    XMLDriver driver(filter, 0, piece_memory_);
    driver.ParseChunk(head_, false);
    std::int64_t head_end = driver.Line();
    driver.ParseChunk(s.raw.view(), false);
    driver.ParseChunk(s.last ? std::string_view() : std::string_view(close_root_), true);
    s.line_breaks = driver.Line() - head_end;
    s.ok = true;
  } catch (...) {
    s.ok = false;
    s.handler->Clear();
  }
}

void PieceEngine::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [this] { return stop_ || taken_ < filled_; });
    if (stop_) return;
    Slot& s = slot(taken_++);
    if (s.state != State::kFilled) continue;
    s.state = State::kParsing;
    lock.unlock();
    parsePiece(s);
    lock.lock();
    s.state = State::kParsed;
    done_cv_.notify_all();
  }
}

void PieceEngine::stopWorkers() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

// Parses pieces `from`... that were read, what was carried over and the rest
// of the input in one sequence.
void PieceEngine::sequential(std::uint64_t from) {
  stopWorkers();
  std::unique_ptr<PieceHandler> piece = parse_.NewPiece();
  RootFilter filter(parse_, *piece, root_reported_);
  XMLDriver driver(filter, line_offset_, sequential_memory_);
  driver.ParseChunk(head_, false);
  for (std::uint64_t seq = from; seq < filled_; ++seq) {
    stats_.sequential_bytes += slot(seq).raw.size();
    driver.ParseChunk(slot(seq).raw.view(), false);
    piece->Drain();
  }
  stats_.sequential_bytes += carry_.size();
  driver.ParseChunk(carry_.view(), false);
  piece->Drain();
  if (input_error_) std::rethrow_exception(input_error_);
  std::unique_ptr<char[]> block(new char[kSequentialBlock]);
  while (!input_done_) {
    std::size_t n = in_.Read(block.get(), kSequentialBlock);
    if (n == 0) break;
    stats_.sequential_bytes += n;
    driver.ParseChunk(std::string_view(block.get(), n), false);
    piece->Drain();
  }
  driver.ParseChunk({}, true);
  piece->Drain();
}

void PieceEngine::Run() {
  if (!readHead() || workers_ < 2) {
    sequential(0);
    return;
  }
  slots_.resize(static_cast<std::size_t>(workers_) + 2);
  for (Slot& s : slots_) s.handler = parse_.NewPiece();
  for (int i = 0; i < workers_; ++i) threads_.emplace_back([this] { work(); });
  std::uint64_t drained = 0;
  bool filling = true;
  std::unique_lock lock(mu_);
  for (;;) {
    while (filling && !input_done_ && filled_ - drained < slots_.size()) {
      Slot& s = slot(filled_);
      lock.unlock();
      bool alone = fill(s);
      lock.lock();
      s.state = alone ? State::kFilled : State::kParsed;
      s.ok = false;
      filling = alone;
      ++filled_;
      work_cv_.notify_one();
    }
    if (drained == filled_) return;
    Slot& s = slot(drained);
    done_cv_.wait(lock, [&s] { return s.state == State::kParsed; });
    lock.unlock();
    if (!s.ok) {
      sequential(drained);
      return;
    }
    s.handler->Drain();
    line_offset_ += s.line_breaks;
    ++stats_.pieces;
    lock.lock();
    s.state = State::kFree;
    ++drained;
  }
}

}  // namespace

void ParseXMLInPieces(io::Reader& in, std::string_view element, PieceParse& parse,
                      const PieceOptions& options) {
  PieceEngine engine(in, element, parse, options);
  engine.Run();
}

}  // namespace depotsync::repomd
