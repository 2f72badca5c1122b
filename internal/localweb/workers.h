// Threads for handlers that may wait, reused from one request to the next.
//
// A job never waits for another: when no thread is free, a new one starts, so a handler
// stuck on a slow server holds up nobody. A thread that finds no work for a while ends.
//
// Reuse matters for memory more than for speed: the C library gives each new thread its own
// allocation pool and keeps it after the thread ends, so a thread per request leaves the
// process several times larger after a burst.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace localweb::internal {

class Workers {
 public:
  explicit Workers(std::chrono::steady_clock::duration linger = std::chrono::seconds(5));
  // Threads keep what they share alive; the object itself may go first.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `job` on a free thread, or on a new one when none is free. False when no thread is
  // free and none can be made (a process or memory limit): then `job` is dropped unrun.
  [[nodiscard]] bool Run(std::function<void()> job);

  // Threads waiting for a job at this moment: a thread counts once it has let its last job go.
  std::size_t Idle() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace localweb::internal
