// The service's shared state and the operations on it.
//
// One `launcher` lives for the whole process. Its lock `mu` guards exactly `running`,
// `child` and `stopped`; it is held only for short checks and updates, never while waiting
// for the network or a process. `onShutdown` is called with the lock held, so it must only
// signal (it closes the shutdown channel) and never block or take the lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "localweb/server.h"
#include "platform/error.h"
#include "platform/process.h"

namespace app {

inline constexpr std::string_view kEditorRunning = "editor_running";

struct launcher {
  std::mutex mu;
  bool running = false;                      // a launch is under way or its editor is open
  std::shared_ptr<platform::Process> child;  // the editor, from its start until handled
  std::string backupDir;                     // the -backups value; never changes after start-up
  bool stopped = false;                      // the service was told to stop; never goes back
  std::function<void()> onShutdown;          // closes the shutdown channel, at most once

  // Marks the service stopped and closes the shutdown channel; refused with "editor_running"
  // while a launch is under way or the editor is open. Takes `mu`.
  platform::Error stop();
};

// The default configuration server base URL, fixed at build time.
extern const std::string_view kServerBaseURL;

// The route table: "/" (the page, and every path nobody else claims), "/api/version",
// "/api/shutdown" and "/api/login". `l` must outlive serving. Fails when the page cannot be
// assembled; the error names the missing file, or is "compatibility_invalid".
platform::Error AddRoutes(localweb::Mux& routes, launcher& l);

}  // namespace app
