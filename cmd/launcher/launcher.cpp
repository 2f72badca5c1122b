// The stop operation; the other operations on the record have files of their own.
#include "launcher.h"

namespace app {

platform::Error launcher::stop() {
  std::lock_guard lock(mu);
  if (running) return platform::Error(std::string(kEditorRunning));
  if (!stopped) {
    // Set under the same lock that a launch takes to reserve the launcher, so no launch can slip
    // in between the check and the stop.
    stopped = true;
    onShutdown();
  }
  return {};
}

}  // namespace app
