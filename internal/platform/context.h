// Cancellation with deadlines, passed from a request down to the work done for it.
//
// A `Context` ends once: when it is cancelled, when its deadline passes, or when its parent
// ends. Copies share the same state, so a handler can hand its context to a helper thread and
// both see the end. Waiting code either asks `Done`, blocks in `WaitUntil`, or registers a
// callback with `OnDone` to wake itself up (for example a network poll).
//
//   platform::Context ctx = request_ctx.WithTimeout(150s);
//   auto stop_watch = ctx.OnDone([&] { poller.Wake(); });
//   ...
//   if (ctx.Done()) return ctx.Err();   // "context canceled" or "context deadline exceeded"
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/error.h"

namespace platform {

enum class ContextErrc { kCanceled = 1, kDeadlineExceeded };
const std::error_category& ContextCategory();
std::error_code make_error_code(ContextErrc e);

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Keeps an `OnDone` callback registered; dropping it unregisters the callback and, if the
  // callback is running on another thread, waits for it to return.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();

   private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };

  // A context that never ends.
  static Context Background();

  // A child that also ends `timeout` from now.
  Context WithTimeout(Clock::duration timeout) const;
  // A child that also ends at `deadline`.
  Context WithDeadline(Clock::time_point deadline) const;
  // A child that also ends when `Cancel` is called on it.
  Context WithCancel() const;

  // Ends this context and its children with "context canceled"; later calls do nothing.
  void Cancel() const;

  bool Done() const;
  // Why the context ended; empty while it has not.
  Error Err() const;
  // The earliest deadline of this context and its parents, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Blocks until the context ends or `limit` passes; true when it has ended.
  bool WaitUntil(Clock::time_point limit) const;

  // Runs `callback` once, on the thread that ends the context (at once, on this thread, if it
  // has already ended). The callback must not block.
  [[nodiscard]] Subscription OnDone(std::function<void()> callback) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

namespace internal {
// How many deadlines the timer is watching, for tests: a context's deadline is forgotten with
// the context.
std::size_t WatchedDeadlines();
}  // namespace internal

}  // namespace platform

template <>
struct std::is_error_code_enum<platform::ContextErrc> : std::true_type {};
