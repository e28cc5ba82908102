// The cancellable operation context: a stop token shared by everything one
// operation starts, plus a few per-operation values (progress reader/writer,
// the registry repository key). Cheap to copy; pass by const reference.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

namespace depotsync::context {

class Context {
 public:
  // A context that is never cancelled and carries no values.
  Context() = default;
  static Context Background() { return {}; }

  // A child that is cancelled when `cancel` is requested or when this one is.
  // The returned source is the cancel function of the child.
  struct WithCancelResult;
  WithCancelResult WithCancel() const;

  // A copy that also carries `value` under `key` (shadowing an earlier one).
  Context WithValue(const std::string& key, std::shared_ptr<void> value) const;

  template <class T>
  std::shared_ptr<T> Value(const std::string& key) const {
    return std::static_pointer_cast<T>(RawValue(key));
  }

  bool Cancelled() const { return token_.stop_requested(); }
  // Throws CancelledError when the context has ended.
  void ThrowIfCancelled() const;
  const std::stop_token& Token() const { return token_; }

 private:
  std::shared_ptr<void> RawValue(const std::string& key) const;

  std::stop_token token_;
  // Ties the child source to the parent's cancellation for the child's lifetime.
  std::shared_ptr<void> link_;
  std::shared_ptr<const std::map<std::string, std::shared_ptr<void>>> values_;
};

// Cancels a context made by WithCancel. Safe to call from any thread, more than once.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<std::stop_source> source) : source_(std::move(source)) {}
  void operator()() const {
    if (source_) source_->request_stop();
  }

 private:
  std::shared_ptr<std::stop_source> source_;
};

struct Context::WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

// Waits `duration`, or less when `ctx` is cancelled meanwhile; then throws
// CancelledError if it was.
void Sleep(const Context& ctx, std::chrono::milliseconds duration);

}  // namespace depotsync::context
