// Processes the launcher starts.
#pragma once

#include "platform/error.h"

namespace platform {

class Process {
 public:
  virtual ~Process() = default;
  // Ends the process by force. Safe to call from any thread, also after it has ended.
  virtual Error Kill() = 0;
};

}  // namespace platform
