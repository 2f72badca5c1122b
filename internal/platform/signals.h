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

}  // namespace platform
