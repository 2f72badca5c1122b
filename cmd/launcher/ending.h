// The end of the process: what a console signal does to the service, the removal of an
// ended editor's folder that the end waits for, and the final wait itself.
//
//   l.terminate(event.deadline);  // from the signal task, for every signal
//   ...                           // serving ends
//   WaitForLaunchesToSettle(l);   // then the process exits
#pragma once

#include <functional>
#include <string>

#include "launcher.h"

namespace app {

// Removes the folder of an editor that has ended (or never started), then runs `done` under
// the lock. While it runs, `l.end.removal` lets the final wait watch it get on.
void RemoveEditorFolder(launcher& l, const std::string& folder, const std::function<void()>& done);

// Called once serving has ended, before the process exits: gives a launch that is writing or
// starting its editor time to finish and clean up, an editor that a signal ended the time it
// takes to go (an editor still open for another reason about 2 s), and then the removal of
// its folder as long as it keeps removing entries. Returns
// earlier, whatever is left, when the system's deadline (`end.deadline`) comes near; a launch
// still starting its editor then is left to end with the process, and its folder is removed
// as far as it can be. Never kills the editor itself. Takes `mu` briefly.
void WaitForLaunchesToSettle(launcher& l);

}  // namespace app
