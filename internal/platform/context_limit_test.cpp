// Deadlines in a process that cannot make a thread (POSIX: a user of its own whose process
// limit its one process already reaches).
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/context.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Waits up to a second for `flag`.
bool Becomes(const std::atomic<bool>& flag) {
  for (int i = 0; i < 100 && !flag; ++i) std::this_thread::sleep_for(10ms);
  return flag;
}

// The deadline's thread is made on first use. A process with no thread to give still gets
// its contexts, whose deadlines hold for whoever asks, and the thread at the next try once one
// can be made: `retry` sets a deadline or waits for one, with the limit raised.
int DeadlinesWithoutAThreadAtFirst(void (*retry)(const Context& first)) {
  const uid_t user = 40000 + static_cast<uid_t>(getpid() % 20000);
  rlimit limit{1, 64};
  if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0 ||
      setrlimit(RLIMIT_NPROC, &limit) != 0) {
    return 2;
  }
  std::atomic<bool> first_ended = false;
  const Context first = Context::Background().WithTimeout(50ms);  // must not throw
  auto first_watch = first.OnDone([&] { first_ended = true; });
  std::this_thread::sleep_for(100ms);
  if (!first.Done() || !first.Err().Is(make_error_code(ContextErrc::kDeadlineExceeded))) return 3;

  limit.rlim_cur = 64;
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) return 2;
  retry(first);
  return Becomes(first_ended) ? 0 : 4;
}

TEST(ContextLimitTest, ADeadlineTimerThatCouldNotStartIsTriedAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user of its own";
  struct Case {
    const char* name;
    void (*retry)(const Context& first);
  };
  const Case cases[] = {
      {"a later deadline", [](const Context&) { Context::Background().WithTimeout(1h); }},
      {"a later wait for the first", [](const Context& first) { (void)first.OnDone([] {}); }},
  };
  // A fresh process for each: the timer of this one may be running already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(_exit(DeadlinesWithoutAThreadAtFirst(c.retry)), ::testing::ExitedWithCode(0), "")
        << "2: no user of its own; 3: the passed deadline did not hold; 4: its callback never "
           "ran once a thread could be made";
  }
}

}  // namespace
}  // namespace platform
