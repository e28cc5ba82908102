/*
 * Derives cancellable children and value-carrying copies from an existing context. A child has its
 * own stop source, and a link object forwards the parent's stop to it, so cancellation travels
 * down but not back up. Value maps are copied before they change, which leaves contexts derived
 * earlier untouched.
 */
#include "context/context.h"

#include <condition_variable>
#include <functional>
#include <mutex>

#include "errors/error.h"

namespace depotsync::context {

namespace {
struct Link {
  std::shared_ptr<std::stop_source> source;
  std::shared_ptr<void> parent_link;  // keeps the parent's chain alive
  // Declared after source because its callback copies that pointer. If the parent has already
  // stopped, constructing it runs the callback at once and the child starts out cancelled.
  std::stop_callback<std::function<void()>> on_parent_stop;
  Link(std::shared_ptr<std::stop_source> src, std::shared_ptr<void> parent,
       const std::stop_token& parent_token)
      : source(std::move(src)),
        parent_link(std::move(parent)),
        on_parent_stop(parent_token, [s = source] { s->request_stop(); }) {}
};
}  // namespace

Context::WithCancelResult Context::WithCancel() const {
  auto source = std::make_shared<std::stop_source>();
  Context child = *this;
  child.token_ = source->get_token();
  // link_ and token_ are the parent's here; the child's own are being replaced.
  child.link_ = std::make_shared<Link>(source, link_, token_);
  return {child, CancelFunc(source)};
}

Context Context::WithValue(const std::string& key, std::shared_ptr<void> value) const {
  auto values = values_ ? std::make_shared<std::map<std::string, std::shared_ptr<void>>>(*values_)
                        : std::make_shared<std::map<std::string, std::shared_ptr<void>>>();
  (*values)[key] = std::move(value);
  Context child = *this;
  child.values_ = std::move(values);
  return child;
}

std::shared_ptr<void> Context::RawValue(const std::string& key) const {
  if (!values_) return nullptr;
  auto it = values_->find(key);
  return it == values_->end() ? nullptr : it->second;
}

void Context::ThrowIfCancelled() const {
  if (Cancelled()) throw CancelledError();
}

void Sleep(const Context& ctx, std::chrono::milliseconds duration) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies cv: only the stop token or the time ends the wait.
  cv.wait_for(lock, ctx.Token(), duration, [] { return false; });
  // The predicate is constantly false, so the wait's result cannot tell a timeout from a stop; the
  // token is asked instead.
  ctx.ThrowIfCancelled();
}

}  // namespace depotsync::context
