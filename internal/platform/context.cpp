#include "platform/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {
namespace {

class ContextCategoryImpl : public std::error_category {
 public:
  const char* name() const noexcept override { return "context"; }
  std::string message(int ev) const override {
    switch (static_cast<ContextErrc>(ev)) {
      case ContextErrc::kCanceled:
        return "context canceled";
      case ContextErrc::kDeadlineExceeded:
        return "context deadline exceeded";
    }
    return "context error";
  }
};

}  // namespace

const std::error_category& ContextCategory() {
  static const ContextCategoryImpl category;
  return category;
}

std::error_code make_error_code(ContextErrc e) { return {static_cast<int>(e), ContextCategory()}; }

namespace {
// A deadline's place in the timer's queue: when, and a number that tells equal times apart.
using TimerKey = std::pair<Context::Clock::time_point, std::uint64_t>;
void ForgetDeadline(const TimerKey& key);
}  // namespace

struct Context::State {
  ~State() {
    if (timer) ForgetDeadline(*timer);
  }

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool cancelable = false;
  ContextErrc why{};
  std::optional<Clock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  // Set while End runs callbacks, so that a Subscription dropped meanwhile on another thread
  // waits for its callback instead of letting it run against freed memory.
  bool running_callbacks = false;
  std::thread::id ending_thread;
  // Children keep their parent alive: the chain of links is the only path by which an
  // ancestor's end reaches them, even when no one holds the contexts in between. Declared
  // before parent_link so that the link is dropped first.
  std::shared_ptr<State> parent;
  Subscription parent_link;
  // This context's own deadline in the timer's queue. The entry goes with the context: most
  // contexts end long before their deadline, and an entry left queued would keep the
  // context's memory until then.
  std::optional<TimerKey> timer;

  bool DeadlinePassedLocked() const { return deadline && Clock::now() >= *deadline; }

  void End(ContextErrc reason) {
    std::map<std::uint64_t, std::function<void()>> to_run;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      // Err has already reported a passed deadline; a later cancel must not change that.
      why = DeadlinePassedLocked() ? ContextErrc::kDeadlineExceeded : reason;
      to_run.swap(callbacks);
      running_callbacks = true;
      ending_thread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, callback] : to_run) callback();
    {
      std::lock_guard lock(mu);
      running_callbacks = false;
    }
    cv.notify_all();
  }
};

struct Context::Subscription::Impl {
  std::weak_ptr<State> state;
  std::uint64_t id = 0;
};

Context::Subscription::Subscription(Subscription&&) noexcept = default;
Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The registration held so far is dropped like any other: unregistered, or waited for.
    Subscription old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Context::Subscription::~Subscription() {
  if (!impl_) return;
  std::shared_ptr<State> state = impl_->state.lock();
  if (!state) return;
  std::unique_lock lock(state->mu);
  if (state->callbacks.erase(impl_->id) > 0) return;
  if (state->ending_thread != std::this_thread::get_id()) {
    state->cv.wait(lock, [&] { return !state->running_callbacks; });
  }
}

namespace {

// One thread ends contexts whose deadline has passed, so that OnDone callbacks also fire for
// deadlines, not only for cancellation. It is started on first use and lives as long as the
// process. When the system has no thread to give (a process limit), the deadline is still
// queued and still holds for Done, Err and WaitUntil, which read the clock; the thread is tried
// again at the next deadline set and the next callback registered, and once it runs it ends
// every context whose deadline has passed meanwhile.
class DeadlineTimer {
 public:
  using End = std::function<void()>;

  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer;  // never destroyed: its thread outlives main
    return *timer;
  }

  TimerKey At(Context::Clock::time_point when, End end) {
    TimerKey key{when, 0};
    {
      std::lock_guard lock(mu_);
      key.second = next_id_++;
      entries_.emplace(key, std::move(end));
      StartLocked();
    }
    cv_.notify_one();
    return key;
  }

  // Tries the thread again if it could not be made before.
  void EnsureRunning() {
    std::lock_guard lock(mu_);
    StartLocked();
  }

  void Forget(const TimerKey& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }

  std::size_t Size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  void StartLocked() {
    if (running_) return;
    try {
      std::thread([this] { Run(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      // No thread now: the entries wait for the next try.
    }
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // A copy: wait_until reads its deadline again after waking, and Forget may have erased
      // the entry meanwhile.
      const Context::Clock::time_point when = first->first.first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      End end = std::move(first->second);
      entries_.erase(first);
      lock.unlock();
      end();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, End> entries_;
  std::uint64_t next_id_ = 0;
  bool running_ = false;
};

void ForgetDeadline(const TimerKey& key) { DeadlineTimer::Get().Forget(key); }

}  // namespace

std::size_t internal::WatchedDeadlines() { return DeadlineTimer::Get().Size(); }

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->cancelable = true;
  child->deadline = Deadline();
  child->parent = state_;
  std::weak_ptr<State> weak_child = child;
  std::weak_ptr<State> weak_parent = state_;
  child->parent_link = OnDone([weak_child, weak_parent] {
    auto c = weak_child.lock();
    auto p = weak_parent.lock();
    if (c && p) c->End(p->why);
  });
  // An inherited deadline needs no timer here: the parent's own timer ends the parent, and
  // that ends this child.
  return Context(std::move(child));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context child = WithCancel();
  std::optional<Clock::time_point> inherited;
  {
    std::lock_guard lock(child.state_->mu);
    inherited = child.state_->deadline;
    if (inherited && *inherited <= deadline) return child;
    child.state_->deadline = deadline;
  }
  std::weak_ptr<State> weak_child = child.state_;
  child.state_->timer = DeadlineTimer::Get().At(deadline, [weak_child] {
    if (auto c = weak_child.lock()) c->End(ContextErrc::kDeadlineExceeded);
  });
  return child;
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

void Context::Cancel() const {
  if (state_->cancelable) state_->End(ContextErrc::kCanceled);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done || state_->DeadlinePassedLocked();
}

Error Context::Err() const {
  std::lock_guard lock(state_->mu);
  if (state_->done) return Error(make_error_code(state_->why));
  if (state_->DeadlinePassedLocked()) return Error(make_error_code(ContextErrc::kDeadlineExceeded));
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitUntil(Clock::time_point limit) const {
  std::unique_lock lock(state_->mu);
  if (state_->deadline) limit = std::min(limit, *state_->deadline);
  state_->cv.wait_until(lock, limit, [&] { return state_->done; });
  return state_->done || state_->DeadlinePassedLocked();
}

Context::Subscription Context::OnDone(std::function<void()> callback) const {
  Subscription sub;
  bool has_deadline = false;
  std::function<void()> run_now;  // the callback, when the context has already ended
  {
    std::lock_guard lock(state_->mu);
    has_deadline = state_->deadline.has_value();
    if (state_->done) {
      run_now = std::move(callback);
    } else {
      std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      sub.impl_ = std::make_unique<Subscription::Impl>(Subscription::Impl{state_, id});
    }
  }
  if (!sub.impl_) {
    run_now();
    return sub;
  }
  // The callback waits for the deadline's thread, which may have found no room to start.
  if (has_deadline) DeadlineTimer::Get().EnsureRunning();
  return sub;
}

}  // namespace platform
