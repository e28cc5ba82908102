/*
 * Runs expat over a document fed in chunks and passes its start, end and text events to a Handler,
 * counting depth between them. Creating the parser, getting a buffer and parsing each run inside a
 * BudgetScope, so expat's allocations are charged to that parser's account. When expat reports an
 * error, check() lets a requested stop at the root pass, and fail() turns the rest into the
 * exception the caller sees.
 */
#include "repomd/xml_driver.h"

#include <expat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "bounds/bounds.h"
#include "errors/error.h"

namespace depotsync::repomd {

namespace {

// Separates the namespace URI from the local name in expat's names; it cannot
// occur in either.
constexpr char kNamespaceSeparator = '\x01';

// Runs a callback body; an exception is stored and stops the parser, and the
// parse call rethrows it.
template <typename F>
void guard(XML_Parser parser, std::exception_ptr& error, F&& f) {
  // Expat may still deliver an event after being stopped, such as the end of an empty element; the
  // first exception is the one kept.
  if (error) return;
  try {
    f();
  } catch (...) {
    error = std::current_exception();
    XML_StopParser(parser, XML_FALSE);
  }
}

// Expat's allocation hooks take no context, so the parser's account is found
// through the thread that calls into expat (every call is made inside a
// BudgetScope); each block carries its account for realloc and free.
thread_local ParserBudget* current_budget = nullptr;

class BudgetScope {
 public:
  // Saving the previous account lets a handler run another parser inside a callback without losing
  // the outer one's.
  explicit BudgetScope(ParserBudget& budget) : saved_(current_budget) { current_budget = &budget; }
  ~BudgetScope() { current_budget = saved_; }
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  ParserBudget* saved_;
};

// The alignment keeps the address just past the header fit for any type, as with plain malloc.
struct alignas(alignof(std::max_align_t)) BlockHeader {
  ParserBudget* budget;
  std::size_t size;
};

// Replaces old_size by new_size in the account, or leaves the count alone and marks it exceeded.
// With limit 100, used 60 and a block growing from 40 to 90, 20 stays in use but only 100 - 90 =
// 10 may, so it is refused.
bool charge(ParserBudget* budget, std::size_t old_size, std::size_t new_size) {
  if (new_size > SIZE_MAX - sizeof(BlockHeader)) return false;
  if (budget == nullptr) return true;
  std::size_t used = budget->used - old_size;
  if (new_size > budget->limit || used > budget->limit - new_size) {
    budget->exceeded = true;
    return false;
  }
  budget->used = used + new_size;
  return true;
}

void* budgetMalloc(std::size_t n) {
  ParserBudget* budget = current_budget;
  if (!charge(budget, 0, n)) return nullptr;
  auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + n));
  if (h == nullptr) {
    if (budget != nullptr) budget->used -= n;
    return nullptr;
  }
  *h = BlockHeader{budget, n};
  return h + 1;
}

// The account comes from the header, so blocks can be freed with no BudgetScope active, as the
// destructor does.
void budgetFree(void* p) {
  if (p == nullptr) return;
  BlockHeader* h = static_cast<BlockHeader*>(p) - 1;
  if (h->budget != nullptr) h->budget->used -= h->size;
  std::free(h);
}

void* budgetRealloc(void* p, std::size_t n) {
  if (p == nullptr) return budgetMalloc(n);
  BlockHeader* h = static_cast<BlockHeader*>(p) - 1;
  ParserBudget* budget = h->budget;
  const std::size_t old_size = h->size;
  if (!charge(budget, old_size, n)) return nullptr;
  auto* moved = static_cast<BlockHeader*>(std::realloc(h, sizeof(BlockHeader) + n));
  if (moved == nullptr) {
    // A failed realloc leaves the old block valid, so its old size goes back on the account.
    charge(budget, n, old_size);
    return nullptr;
  }
  moved->size = n;
  return moved + 1;
}

const XML_Memory_Handling_Suite kBudgetSuite = {&budgetMalloc, &budgetRealloc, &budgetFree};

XML_Parser createParser(ParserBudget& budget) {
  BudgetScope scope(budget);
  const XML_Char separator[] = {kNamespaceSeparator, '\0'};
  return XML_ParserCreate_MM(nullptr, &kBudgetSuite, separator);
}

}  // namespace

std::string_view LocalName(const char* name) {
  const char* sep = std::strrchr(name, kNamespaceSeparator);
  return sep ? std::string_view(sep + 1) : std::string_view(name);
}

// budget_ must be initialised before parser_, because creation already charges it, and outlive it,
// because freeing blocks writes to it.
XMLDriver::XMLDriver(Handler& handler, std::int64_t line_offset, std::size_t memory_limit)
    : handler_(handler),
      budget_{0, memory_limit, false},
      parser_(createParser(budget_)),
      line_offset_(line_offset) {
  if (parser_ == nullptr) throw std::bad_alloc();
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, &XMLDriver::onStart, &XMLDriver::onEnd);
  XML_SetCharacterDataHandler(parser_, &XMLDriver::onText);
  XML_SetEntityDeclHandler(parser_, &XMLDriver::onEntityDecl);
}

XMLDriver::~XMLDriver() { XML_ParserFree(parser_); }

char* XMLDriver::Buffer(int n) {
  BudgetScope scope(budget_);
  void* buf = XML_GetBuffer(parser_, n);
  if (buf == nullptr) fail();
  return static_cast<char*>(buf);
}

void XMLDriver::Parse(int n, bool last) {
  BudgetScope scope(budget_);
  check(XML_ParseBuffer(parser_, n, last ? XML_TRUE : XML_FALSE));
}

bool XMLDriver::ParseChunk(std::string_view chunk, bool last) {
  BudgetScope scope(budget_);
  return check(XML_Parse(parser_, chunk.data(), static_cast<int>(chunk.size()),
                         last ? XML_TRUE : XML_FALSE));
}

std::int64_t XMLDriver::Line() const {
  return static_cast<std::int64_t>(XML_GetCurrentLineNumber(parser_));
}

// Returns false only for the stop StopAtRoot asked for. A handler exception also aborts expat, so
// error_ is tested first.
bool XMLDriver::check(int status) {
  if (status == XML_STATUS_OK) return true;
  if (!error_ && stop_at_root_ && RootSeen() && XML_GetErrorCode(parser_) == XML_ERROR_ABORTED) {
    return false;
  }
  fail();
}

void XMLDriver::fail() {
  if (error_) std::rethrow_exception(error_);
  if (budget_.exceeded) throw bounds::LimitError("memory of the XML parser", budget_.limit);
  std::int64_t line = static_cast<std::int64_t>(XML_GetCurrentLineNumber(parser_)) + line_offset_;
  throw Error("XML syntax error on line " + std::to_string(line) + ": " +
              XML_ErrorString(XML_GetErrorCode(parser_)));
}

void XMLDriver::onStart(void* data, const char* name, const char** attrs) {
  auto* d = static_cast<XMLDriver*>(data);
  guard(d->parser_, d->error_, [&] {
    int depth = ++d->depth_;
    d->handler_.Start(depth, LocalName(name), Attributes(attrs));
    if (depth == 1 && d->stop_at_root_) {
      // Expat gives the position of the current event, so it is read inside the callback: a
      // 20-byte tag at offset 39 ends at 59.
      d->root_start_ = XML_GetCurrentByteIndex(d->parser_);
      d->root_end_ = d->root_start_ + XML_GetCurrentByteCount(d->parser_);
      XML_StopParser(d->parser_, XML_FALSE);
    }
  });
}

void XMLDriver::onEnd(void* data, const char* name) {
  auto* d = static_cast<XMLDriver*>(data);
  // The counter drops only after its value is taken, so End gets the depth of the matching Start.
  guard(d->parser_, d->error_, [&] { d->handler_.End(d->depth_--, LocalName(name)); });
}

void XMLDriver::onText(void* data, const char* text, int len) {
  auto* d = static_cast<XMLDriver*>(data);
  guard(d->parser_, d->error_, [&] {
    // Expat may split one run of text over several calls, so handlers have to append.
    d->handler_.Text(d->depth_, std::string_view(text, static_cast<std::size_t>(len)));
  });
}

// Entity declarations are refused: the metadata documents have no use for
// them, and expanding them is the classic way to make a small file huge.
void XMLDriver::onEntityDecl(void* data, const char*, int, const char*, int, const char*,
                             const char*, const char*, const char*) {
  auto* d = static_cast<XMLDriver*>(data);
  guard(d->parser_, d->error_,
        [] { throw Error("XML syntax error: entity declarations are not allowed"); });
}

}  // namespace depotsync::repomd
