// Capture of the console interrupt and termination requests.
//
// Once `CaptureSignals` has run, these requests no longer end the process; they are queued
// for `Wait` instead, for as long as the process lives. On POSIX these are SIGINT, and SIGTERM or
// SIGHUP (the terminal closing) as the termination request. On Windows, Ctrl+C and Ctrl+Break
// arrive as the interrupt, and closing the console window, logging off and shutting down arrive as
// the termination request.
#pragma once

#include <memory>

#include "platform/error.h"

namespace platform {

inline constexpr int kInterrupt = 2;
inline constexpr int kTerminate = 15;

class SignalQueue {
 public:
  virtual ~SignalQueue() = default;
  // Blocks until a captured request arrives and returns kInterrupt or kTerminate.
  virtual int Wait() = 0;
};

// Starts the capture. Call it once; later requests keep being absorbed after the first.
Result<std::unique_ptr<SignalQueue>> CaptureSignals();

// Puts back what the program relies on, whatever the program that started it left behind
// (POSIX; nothing to do on Windows): child exits are reported (SIGCHLD at its default), a
// write past the file size limit fails with its error instead of ending the program (SIGXFSZ
// ignored), and writing to the terminal from a background process group is never stopped
// (SIGTTOU ignored, which the editor inherits). Call it first thing, before any thread starts.
void ResetInheritedSignals();

}  // namespace platform
