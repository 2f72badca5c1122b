// The terminal (POSIX) or console (Windows) that the launcher shares with the programs it
// starts, taken as it is and put back afterwards.
//
// A started program may change the terminal and end without changing it back: make its own
// process group the terminal's foreground group, so that Ctrl+C no longer reaches us, or turn
// off the terminal's signal keys and its echo (`stty -isig -echo`). Taking the terminal's
// state before the start and putting it back once the program has ended leaves the user's
// terminal as it was, whatever the program did.
//
//   auto saved = platform::SaveTerminal();  // before the start
//   ...                                     // the program runs and ends
//   if (saved) saved->Restore();
#pragma once

#include <memory>

namespace platform {

class SavedTerminal {
 public:
  virtual ~SavedTerminal() = default;
  // Puts back what was taken, where it has changed since: POSIX: the foreground process group
  // and the terminal's modes; Windows: the console's input mode (its processed input makes
  // Ctrl+C a signal). Failures are ignored: a terminal that has gone needs nothing back.
  virtual void Restore() = 0;
};

// The state of our controlling terminal (Windows: our console) now; nullptr when we have
// none. It holds the terminal open (kept out of the programs we start) until destroyed.
std::unique_ptr<SavedTerminal> SaveTerminal();

}  // namespace platform
