// A one-slot queue, through which one task hands another a single value (the editor's first
// line, its exit status, the launch's verdict).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/context.h"

namespace app {

// A one-slot queue: one task puts a value, another takes it.
template <class T>
class Slot {
 public:
  // Never blocks; only the first value counts.
  void Put(T value) {
    std::lock_guard lock(mu_);
    if (!value_) value_ = std::move(value);
    ready_.notify_all();
  }

  // Blocks until the value is there.
  T Take() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

  // The value, or nothing when `ctx` ends or `wait` passes first.
  std::optional<T> Take(const platform::Context& ctx, std::chrono::milliseconds wait) {
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      ready_.notify_all();
    });
    std::unique_lock lock(mu_);
    ready_.wait_for(lock, wait, [&] { return value_.has_value() || ctx.Done(); });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::optional<T> value_;
};

}  // namespace app
