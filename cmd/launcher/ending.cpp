// The end of the process: the signal's reaction, the removal the end waits for, and the
// final wait with its limits.
#include "ending.h"

#include <cstdint>
#include <thread>

namespace app {

using namespace std::chrono_literals;

void launcher::terminate(std::optional<std::chrono::steady_clock::time_point> end_by) {
  std::lock_guard lock(mu);
  if (end_by && (!end.deadline || *end_by < *end.deadline)) end.deadline = end_by;
  if (end.ending) return;
  end.ending = true;
  if (child) child->Kill();
}

// The program goes first, since the removal takes a folder's files before its subfolders:
// whatever cuts the removal short (the end of the process, a removal that gets stuck) never
// leaves the editor's program behind. It is not removed by its path on its own: the editor
// may have put a link in its folder's place, and the path would follow it. The rest may take
// long for a large folder; the final wait watches it through `removal`.
void RemoveEditorFolder(launcher& l, const std::string& folder, const std::function<void()>& done) {
  auto progress = std::make_shared<platform::RemovalProgress>();
  {
    std::lock_guard lock(l.mu);
    l.end.removal = progress;
  }
  platform::RemoveTree(folder, *progress);
  std::lock_guard lock(l.mu);
  l.end.removal = nullptr;
  done();
}

void WaitForLaunchesToSettle(launcher& l) {
  using Clock = std::chrono::steady_clock;
  // Writing and starting the editor is local work, over in moments even for a large program;
  // the minute only guards against a file system that hangs.
  constexpr auto kStartingLimit = 60s;
  // The time an editor still open when serving ends (nothing ended it) has to end on its own.
  constexpr auto kEditorLimit = 2s;
  // An editor that has been sent the forced end can only end, but that may take seconds (one
  // holding much memory on a starved machine); it is waited for until it has gone and its
  // folder with it. The minute only guards against one stuck in the system (a file system
  // that hangs).
  constexpr auto kEndedEditorLimit = 60s;
  // A removal that takes nothing away for this long is stuck (a file system that hangs).
  constexpr auto kRemovalStall = 5s;
  // Left before the system's deadline, for removing the folder of a launch that is still
  // starting its editor, and for the process to end on its own.
  constexpr auto kExitMargin = 1s;
  constexpr auto kStep = 20ms;
  const auto begin = Clock::now();
  auto editor_since = begin;  // when the editor was recorded, or the wait began
  const platform::RemovalProgress* watched = nullptr;
  std::uint64_t removed = 0;
  auto last_progress = begin;
  std::string abandoned;  // the folder of a launch that is still starting when time runs out
  for (;;) {
    const auto now = Clock::now();
    {
      std::lock_guard lock(l.mu);
      const EndState& end = l.end;
      if (!end.starting && !l.child && !end.removal) return;
      const bool still_starting = end.starting && !end.removal;
      if ((end.deadline && now >= *end.deadline - kExitMargin) ||
          (still_starting && now - begin > kStartingLimit)) {
        if (still_starting) abandoned = end.starting_folder;
        break;
      }
      if (end.removal) {
        // The editor has ended; its folder goes for as long as the removal gets on.
        if (end.removal.get() != watched || end.removal->Removed() != removed) {
          watched = end.removal.get();
          removed = end.removal->Removed();
          last_progress = now;
        }
        if (now - last_progress > kRemovalStall) return;
      } else if (end.starting) {
        // The editor's time counts from when it is recorded.
        editor_since = now;
      } else if (now - editor_since > (end.ending ? kEndedEditorLimit : kEditorLimit)) {
        // Once the service is ending, every recorded editor has been sent the forced end.
        return;
      }
    }
    std::this_thread::sleep_for(kStep);
  }
  // The launch is held up writing or starting its editor (a virus scanner may hold the new
  // program) and ends with the process. Its folder goes now, as far as it can: once the
  // process has ended, nobody else would remove it.
  if (!abandoned.empty()) platform::RemoveTree(abandoned);
}

}  // namespace app
