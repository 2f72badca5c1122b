/*
 * Checks how a context ends, by cancel, by deadline or through its parent, and who learns of it.
 * Cancel runs the callbacks on the calling thread, so plain flags can be read as soon as it
 * returns; a deadline's callbacks come from the timer's thread, so that test waits on a future.
 * The timer is shared by the whole process, so its queue is compared with a count taken
 * beforehand.
 */
#include "platform/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

TEST(ContextTest, ErrTellsWhyItEnded) {
  struct Case {
    const char* name;
    std::function<Context()> make;
    std::string want;
  };
  const Case cases[] = {
      {"background", [] { return Context::Background(); }, ""},
      {"background ignores cancel",
       [] {
         Context c = Context::Background();
         c.Cancel();
         return c;
       },
       ""},
      {"canceled",
       [] {
         Context c = Context::Background().WithCancel();
         c.Cancel();
         return c;
       },
       "context canceled"},
      {"grandchild of canceled",
       [] {
         Context parent = Context::Background().WithCancel();
         // The context in between is a temporary that nobody holds afterwards. The grandchild's
         // state keeps it alive, so the parent's end still has a way down.
         Context grandchild = parent.WithTimeout(1h).WithCancel();
         parent.Cancel();
         return grandchild;
       },
       "context canceled"},
      {"child made after its parent was canceled",
       [] {
         Context parent = Context::Background().WithCancel();
         parent.Cancel();
         // The parent's end is already past, so OnDone inside WithCancel runs its callback at once
         // and the child is returned already ended.
         return parent.WithCancel();
       },
       "context canceled"},
      {"canceled child leaves its parent",
       [] {
         Context parent = Context::Background().WithCancel();
         parent.WithCancel().Cancel();
         return parent;
       },
       ""},
      {"past deadline", [] { return Context::Background().WithDeadline(Clock::now() - 1s); },
       "context deadline exceeded"},
      {"child of expired", [] { return Context::Background().WithTimeout(-1s).WithCancel(); },
       "context deadline exceeded"},
      {"cancel after the deadline passed",
       [] {
         Context c = Context::Background().WithDeadline(Clock::now() - 1s);
         // End checks the deadline before it takes the reason, so the result is the same whether
         // this call or the timer gets there first.
         c.Cancel();
         return c;
       },
       "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    Context ctx = c.make();
    EXPECT_EQ(ctx.Err().Text(), c.want) << c.name;
    EXPECT_EQ(ctx.Done(), !c.want.empty()) << c.name;
  }
}

TEST(ContextTest, CancellationReachesDescendantsOnce) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithTimeout(1h);
  Context grandchild = child.WithCancel();
  int fired = 0;
  auto sub = grandchild.OnDone([&] { ++fired; });

  // The first call goes down the chain before it returns: parent, child, grandchild, then the
  // callback. The later calls find the done flag set and return without running anything.
  parent.Cancel();
  parent.Cancel();
  child.Cancel();

  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(child.Err().Is(ContextErrc::kCanceled));
  EXPECT_TRUE(grandchild.Err().Is(ContextErrc::kCanceled));
}

TEST(ContextTest, DeadlineEndsContextAndFiresOnDone) {
  Context parent = Context::Background().WithTimeout(30ms);
  Context child = parent.WithCancel();
  std::promise<void> fired;
  // Declared after the promise, so it is destroyed first: its destructor waits for a callback
  // still inside set_value on the timer's thread before the promise goes away.
  auto sub = child.OnDone([&] { fired.set_value(); });

  ASSERT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(parent.Err().Text(), "context deadline exceeded");
  EXPECT_EQ(child.Err().Text(), "context deadline exceeded");
}

TEST(ContextTest, DeadlineIsForgottenWithItsContext) {
  // A server makes contexts with long deadlines by the thousand; each must go when it is
  // dropped, not when its deadline comes.
  const std::size_t before = internal::WatchedDeadlines();
  Context kept = Context::Background().WithTimeout(1h);
  for (int i = 0; i < 1000; ++i) {
    // The 30 minutes must be shorter than the hour of `kept`: with a later deadline WithDeadline
    // returns the child without a timer entry, and there would be nothing to forget.
    Context dropped = kept.WithTimeout(30min);
    dropped.Cancel();
    (void)Context::Background().WithTimeout(1h);
  }
  EXPECT_EQ(internal::WatchedDeadlines(), before + 1);
  EXPECT_FALSE(kept.Done());
}

TEST(ContextTest, DeadlineIsTheEarliestOfTheChain) {
  const Clock::time_point soon = Clock::now() + 1h;
  Context parent = Context::Background().WithDeadline(soon);
  // The later deadline gives way to the inherited one, while the earlier one on the next line
  // replaces it.
  EXPECT_EQ(parent.WithDeadline(soon + 1h).Deadline(), soon);
  EXPECT_EQ(parent.WithDeadline(soon - 1s).Deadline(), soon - 1s);
  EXPECT_FALSE(Context::Background().WithCancel().Deadline().has_value());
}

TEST(ContextTest, OnDoneAfterTheEndRunsAtOnce) {
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  bool fired = false;
  auto sub = ctx.OnDone([&] { fired = true; });
  EXPECT_TRUE(fired);
}

TEST(ContextTest, DroppedSubscriptionDoesNotFire) {
  Context ctx = Context::Background().WithCancel();
  bool dropped_fired = false, replaced_fired = false, moved_fired = false, kept_fired = false;
  {
    auto sub = ctx.OnDone([&] { dropped_fired = true; });
  }
  auto replaced = ctx.OnDone([&] { replaced_fired = true; });
  replaced = ctx.OnDone([&] { kept_fired = true; });
  auto moved = ctx.OnDone([&] { moved_fired = true; });
  { Context::Subscription taker(std::move(moved)); }

  ctx.Cancel();

  EXPECT_FALSE(dropped_fired);
  EXPECT_FALSE(replaced_fired) << "assigning over a subscription drops the old one";
  EXPECT_FALSE(moved_fired) << "the moved-to subscription owns the registration";
  EXPECT_TRUE(kept_fired);
}

TEST(ContextTest, DroppingWaitsForARunningCallback) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<bool> started = false, finished = false;
  auto sub = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&] { ctx.Cancel(); });
  while (!started) std::this_thread::yield();
  { auto dropped = std::move(sub); }
  // Checked before the join on purpose: only the drop above has waited for the callback so far,
  // and after the join this would hold even if dropping did not wait.
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(ContextTest, WaitUntil) {
  Context idle = Context::Background().WithCancel();
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(idle.WaitUntil(start + 20ms));
  EXPECT_GE(Clock::now(), start + 20ms);

  Context timed = Context::Background().WithTimeout(20ms);
  // WaitUntil cuts its limit down to the deadline and then checks the clock itself, so this holds
  // even if the timer's thread has not yet marked the context done.
  EXPECT_TRUE(timed.WaitUntil(Clock::now() + 10s)) << "a deadline before the limit ends the wait";

  Context canceled = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    canceled.Cancel();
  });
  const Clock::time_point before = Clock::now();
  EXPECT_TRUE(canceled.WaitUntil(before + 10s));
  // A wait that missed the wake-up would still return true after 10 s, as the flag is read again
  // at the limit; only the elapsed time shows that Cancel woke it.
  EXPECT_LT(Clock::now(), before + 5s);
  canceller.join();
}

}  // namespace
}  // namespace platform
