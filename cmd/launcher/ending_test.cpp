#include "ending.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An editor whose end the test decides, by clearing `child` as its supervisor would.
class Editor : public platform::Process {
 public:
  platform::Error Kill() override { return {}; }
  platform::Result<int> Wait() override { return {0, {}}; }
};

// The signal's reaction: the first ends the recorded editor; a later one only brings the
// system's deadline forward, never back.
TEST(TerminateTest, FirstSignalEndsTheEditorLaterOnesOnlyBringTheDeadlineForward) {
  class Counted : public platform::Process {
   public:
    platform::Error Kill() override {
      ++kills;
      return {};
    }
    platform::Result<int> Wait() override { return {0, {}}; }
    int kills = 0;
  };
  const auto now = Clock::now();
  using Deadline = std::optional<Clock::time_point>;
  struct Case {
    const char* name;
    std::vector<Deadline> signals;  // the deadline each signal came with
    Deadline want;
  } cases[] = {
      {"one without a deadline", {std::nullopt}, std::nullopt},
      {"one with a deadline", {now + 5s}, now + 5s},
      {"a deadline after none", {std::nullopt, now + 5s}, now + 5s},
      {"none after a deadline", {now + 5s, std::nullopt}, now + 5s},
      {"an earlier deadline", {now + 5s, now + 3s}, now + 3s},
      {"a later deadline", {now + 3s, now + 5s}, now + 3s},
  };
  for (const Case& c : cases) {
    launcher l;
    auto editor = std::make_shared<Counted>();
    l.child = editor;
    for (const Deadline& d : c.signals) l.terminate(d);
    EXPECT_TRUE(l.end.ending) << c.name;
    EXPECT_EQ(l.end.deadline, c.want) << c.name;
    EXPECT_EQ(editor->kills, 1) << c.name;
  }
}

TEST(FinalWaitTest, WaitsForWhatWillEndAndNoLongerThanItsLimits) {
  const auto editor = std::make_shared<Editor>();
  const auto set_child = [&](launcher& l) { l.child = editor; };
  const auto start_removal = [](launcher& l) {
    l.end.removal = std::make_shared<platform::RemovalProgress>();
  };
  const auto clear_child = [](launcher& l) { l.child = nullptr; };
  const auto clear_removal = [](launcher& l) { l.end.removal = nullptr; };
  const auto progress = [](launcher& l) { l.end.removal->Add(); };
  struct Step {
    std::chrono::milliseconds at;  // from the start of the final wait
    std::function<void(launcher&)> change;
  };
  struct Case {
    const char* name;
    std::function<void(launcher&)> when_serving_ends;
    std::vector<Step> meanwhile;  // what the launch's tasks do, each under the lock
    bool want_settled;            // nothing left to wait for when the wait returns
  } cases[] = {
      {"an editor sent the forced end, slow to go, is waited for",
       [&](launcher& l) {
         l.end.ending = true;
         l.child = editor;
       },
       {{3s, clear_child}},
       true},
      {"an editor nobody ended gets about 2 s", set_child, {{3s, clear_child}}, false},
      {"the editor's 2 s count from when it is recorded",
       [](launcher& l) { l.end.starting = true; },
       {{1s,
         [&](launcher& l) {
           l.end.starting = false;
           l.child = editor;
         }},
        {2500ms, clear_child}},
       true},
      {"a removal that keeps getting on is waited for past its stall limit",
       start_removal,
       {{1s, progress},
        {2s, progress},
        {3s, progress},
        {4s, progress},
        {5s, progress},
        {6s, progress},
        {7s, progress},
        {7500ms, clear_removal}},
       true},
      {"a removal that stops getting on is given up",
       start_removal,
       {{1s, progress}, {7500ms, clear_removal}},
       false},
      {"the system's deadline comes first",
       [&](launcher& l) {
         l.end.ending = true;
         l.child = editor;
         l.end.deadline = Clock::now() + 1500ms;
       },
       {{3s, clear_child}},
       false},
  };
  // The rows run side by side: each takes seconds.
  std::vector<std::thread> rows;
  std::vector<char> settled(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    rows.emplace_back([&c = cases[i], &settled = settled[i]] {
      launcher l;
      c.when_serving_ends(l);
      const auto start = Clock::now();
      std::thread tasks([&] {
        for (const Step& step : c.meanwhile) {
          std::this_thread::sleep_until(start + step.at);
          std::lock_guard lock(l.mu);
          step.change(l);
        }
      });
      WaitForLaunchesToSettle(l);
      {
        std::lock_guard lock(l.mu);
        settled = static_cast<char>(!l.child && !l.end.removal && !l.end.starting);
      }
      tasks.join();
    });
  }
  for (std::thread& row : rows) row.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(settled[i] != 0, cases[i].want_settled) << cases[i].name;
  }
}

}  // namespace
}  // namespace app
