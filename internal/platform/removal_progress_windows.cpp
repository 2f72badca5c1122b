// The counted removal on Windows. The removal itself (process_windows.cpp) does not count its
// entries yet, so the whole tree counts as one step when it is done: whoever waits for it
// sees no progress until then, and bounds the wait by its own deadline.
#include "platform/process.h"

namespace platform {

Error RemoveTree(const std::string& path, RemovalProgress& progress) {
  Error err = RemoveTree(path);
  progress.Add();
  return err;
}

}  // namespace platform
