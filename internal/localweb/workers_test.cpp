#include "localweb/workers.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

namespace localweb::internal {
namespace {

using namespace std::chrono_literals;

// True once `n` threads wait for a job; a thread does so only after its job is let go.
bool WaitUntilIdle(const Workers& workers, std::size_t n) {
  for (auto give_up = std::chrono::steady_clock::now() + 10s; workers.Idle() != n;) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WorkersTest, NoJobWaitsForAnother) {
  // Every job waits until all have started: with any job queued behind another, none ends.
  constexpr int kJobs = 8;
  Workers workers;
  std::latch started(kJobs);
  std::vector<std::future<void>> done;
  for (int i = 0; i < kJobs; ++i) {
    auto finished = std::make_shared<std::promise<void>>();
    done.push_back(finished->get_future());
    ASSERT_TRUE(workers.Run([&started, finished] {
      started.arrive_and_wait();
      finished->set_value();
    }));
  }
  for (auto& f : done) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
}

TEST(WorkersTest, FreeThreadsAreReused) {
  Workers workers;
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 20; ++i) {
    std::promise<void> finished;
    ASSERT_TRUE(workers.Run([&] {
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      finished.set_value();
    }));
    finished.get_future().wait();
    ASSERT_TRUE(WaitUntilIdle(workers, 1));  // the thread goes back to waiting
  }
  EXPECT_EQ(threads.size(), 1u);
}

TEST(WorkersTest, AJobIsLetGoOnceItHasRun) {
  // What a job holds (a request and its answer) must not wait in an idle thread.
  Workers workers;
  auto held = std::make_shared<int>(0);
  ASSERT_TRUE(workers.Run([held] {}));
  ASSERT_TRUE(WaitUntilIdle(workers, 1));
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace localweb::internal
