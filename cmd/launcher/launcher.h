// The service's shared state and the operations on it.
//
// One `launcher` lives for the whole process. Its lock `mu` guards `running`, `child`,
// `stopped` and every field of `end` (`ending`, `starting`, `starting_folder`, `removal`,
// `deadline`); it is held only for short checks and updates, never while waiting for the
// network or a process. `backupDir`, `pageOrigin` and `onShutdown` are set before serving
// begins and only read afterwards. `onShutdown` is called with the lock held, so it must only
// signal (it closes the shutdown channel) and never block or take the lock.
//
// Where the rest lives: the launch and the editor's tasks in launch.cpp; the end of the
// process (`terminate`, the final wait) in ending.h; the editor's first line and the rule its
// address must meet in editor_output.h; the routes in routes.h.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/folder.h"
#include "platform/process.h"

namespace app {

inline constexpr std::string_view kEditorRunning = "editor_running";
inline constexpr std::string_view kServiceStopped = "service_stopped";
inline constexpr std::string_view kEditorStartFailed = "editor_start_failed";

// What the end of the process needs to know about launches and removals under way; every
// field is guarded by the launcher's `mu`.
struct EndState {
  // A console signal is ending the service: no editor may be started any more, and one
  // started from now on is ended as soon as it is recorded in `child`.
  bool ending = false;
  // A launch has made the editor's folder and has not yet recorded the editor in `child` (or
  // removed the folder again); the end of the process waits for it.
  bool starting = false;
  std::string starting_folder;  // that launch's folder, once it has been made
  // The removal of an editor's folder under way, from when the editor has ended (or failed to
  // start) until the folder is gone; the end of the process waits for it while it gets on.
  std::shared_ptr<platform::RemovalProgress> removal;
  // When the system ends the process by force, after a console event that comes with such a
  // deadline (closing the console window on Windows); the end of the process comes before it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct launcher {
  std::mutex mu;
  bool running = false;                      // a launch is under way or its editor is open
  std::shared_ptr<platform::Process> child;  // the editor, from its start until handled
  std::string backupDir;                     // the -backups value; never changes after start-up
  std::string pageOrigin;  // "http://" and the listening address; never changes after start-up
  bool stopped = false;    // the service was told to stop; never goes back
  std::function<void()> onShutdown;  // closes the shutdown channel, at most once
  EndState end;

  // Marks the service stopped and closes the shutdown channel; refused with "editor_running"
  // while a launch is under way or the editor is open. Takes `mu`.
  platform::Error stop();

  // A console signal: marks the service ending and ends a recorded editor by force; a launch
  // under way sees the mark and ends its editor itself. `end_by` is the system's deadline for
  // the process, if the signal came with one. A later signal only brings the deadline
  // forward. Takes `mu`. (ending.cpp)
  void terminate(std::optional<std::chrono::steady_clock::time_point> end_by);

  // Opens the editor for `vin` and returns its page address as it printed it. Reserves the
  // launcher while it runs; on success the editor's supervisor keeps the reservation until the
  // editor exits. Takes `mu` briefly; waits (network, process) without it. (launch.cpp)
  platform::Result<std::string> launch(const platform::Context& ctx, std::string_view vin);
};

// How long the editor has to print its address; fixed at build time (20 s in the shipped
// build).
extern const std::chrono::milliseconds kAddressWait;

// How long an open-editor request may take, from the decoding of its body; fixed at build
// time (150 s in the shipped build).
extern const std::chrono::milliseconds kRequestLimit;

// Run by a launch between writing the editor's program and starting it. Shipped builds have
// none; a test build uses it to hold a launch at that step.
extern void (*const kBeforeEditorStart)();

// The default configuration server base URL, fixed at build time.
extern const std::string_view kServerBaseURL;

}  // namespace app
