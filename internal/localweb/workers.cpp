#include "localweb/workers.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace localweb::internal {

struct Workers::Shared {
  std::chrono::steady_clock::duration linger;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::size_t idle = 0;  // threads waiting for a job

  void Work() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      const bool got = cv.wait_for(lock, linger, [&] { return !jobs.empty(); });
      --idle;
      if (!got) return;
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the thread waits again
      lock.lock();
    }
  }
};

Workers::Workers(std::chrono::steady_clock::duration linger) : shared_(std::make_shared<Shared>()) {
  shared_->linger = linger;
}

Workers::~Workers() = default;

void Workers::Run(std::function<void()> job) {
  {
    std::lock_guard lock(shared_->mu);
    shared_->jobs.push_back(std::move(job));
    // Each waiting thread takes one queued job; start another when they are all spoken for.
    if (shared_->idle >= shared_->jobs.size()) {
      shared_->cv.notify_one();
      return;
    }
  }
  std::thread([shared = shared_] { shared->Work(); }).detach();
}

std::size_t Workers::Idle() const {
  std::lock_guard lock(shared_->mu);
  return shared_->idle;
}

}  // namespace localweb::internal
