// A clean-up armed the moment its resource exists, so that every early return is safe.
#pragma once

#include <utility>

namespace app {

// Runs `fn` when the scope ends, whichever way, unless `Cancel` was called first: a path that
// has taken the resource over (or cleaned it up itself) says so by cancelling.
template <class Fn>
class Defer {
 public:
  explicit Defer(Fn fn) : fn_(std::move(fn)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() {
    if (armed_) fn_();
  }
  void Cancel() { armed_ = false; }

 private:
  Fn fn_;
  bool armed_ = true;
};

}  // namespace app
