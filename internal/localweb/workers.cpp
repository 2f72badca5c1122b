#include "localweb/workers.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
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

bool Workers::Run(std::function<void()> job) {
  {
    std::lock_guard lock(shared_->mu);
    // Each waiting thread takes one queued job; start another when they are all spoken for.
    if (shared_->idle > shared_->jobs.size()) {
      shared_->jobs.push_back(std::move(job));
      shared_->cv.notify_one();
      return true;
    }
  }
  // The new thread starts with this job rather than queueing it: a job left queued when the
  // thread cannot be made would run later, for a request nobody answers any more.
  try {
    std::thread([shared = shared_, job = std::move(job)]() mutable {
      job();
      job = nullptr;
      shared->Work();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

std::size_t Workers::Idle() const {
  std::lock_guard lock(shared_->mu);
  return shared_->idle;
}

}  // namespace localweb::internal
