// Capture of the console interrupt and termination requests.
//
// Once `CaptureSignals` has run, these requests no longer end the process; they are queued
// for `Wait` instead, for as long as the process lives. On POSIX, SIGINT and SIGQUIT (Ctrl+C and
// Ctrl+\) arrive as the interrupt, and every other signal whose default would end the process
// arrives as the termination request: SIGTERM, SIGHUP (the terminal closing) and the rest, but
// for SIGPIPE and SIGXFSZ, which are ignored (the failing write reports them), SIGKILL and
// SIGSTOP, which cannot be caught, and the process's own faults, which take their course (the
// same signals sent by another process are requests). On Windows, Ctrl+C and Ctrl+Break
// arrive as the interrupt, and closing the console window, logging off and shutting down arrive
// as the termination request.
//
// Some of these events come with a deadline: Windows ends the process a few seconds after
// closing its console, logging off or shutting down, whatever it is doing. Whoever cleans up
// after an event finishes by its deadline, or loses what is not done by then.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "platform/error.h"

namespace platform {

inline constexpr int kInterrupt = 2;
inline constexpr int kTerminate = 15;

struct ConsoleEvent {
  int signal = kTerminate;  // kInterrupt or kTerminate
  // When the system ends the process by force, counted from the event's arrival; none when it
  // leaves the process to end on its own (every POSIX signal captured here; Ctrl+C and
  // Ctrl+Break on Windows).
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

class SignalQueue {
 public:
  virtual ~SignalQueue() = default;
  // Blocks until a captured request arrives and returns it. Every request is returned, in the
  // order of arrival, so that a later one with a deadline is seen after an earlier one
  // without.
  virtual ConsoleEvent Wait() = 0;
};

// Starts the capture. Call it once; from then on every request goes to the queue, none ends
// the process.
Result<std::unique_ptr<SignalQueue>> CaptureSignals();

// Puts back what the program relies on, whatever the program that started it left behind
// (POSIX; nothing to do on Windows): the captured requests are not blocked (a blocked one would
// stay pending, and the program would not hear it), child exits are reported (SIGCHLD at its
// default), a write to a pipe or connection nobody reads any more and a write past the file
// size limit fail with their errors instead of ending the program (SIGPIPE and SIGXFSZ
// ignored), and writing to the terminal from a background process group is
// never stopped (SIGTTOU ignored, which the editor inherits). Call it first thing, before any
// thread starts: threads take their signal mask from the thread that makes them.
void ResetInheritedSignals();

}  // namespace platform
