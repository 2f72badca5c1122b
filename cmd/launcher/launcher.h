// The service's shared state and the operations on it.
//
// One `launcher` lives for the whole process. Its lock `mu` guards `running`, `child`,
// `stopped`, the two marks that let a console signal reach a launch under way, `ending` and
// `starting`, and what the end of the process waits for, `removal` and `deadline`; it is held
// only for short checks and updates, never while waiting for the network or a process. `onShutdown`
// is called with the lock held, so it must only signal (it closes the shutdown channel) and never
// block or take the lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "localweb/server.h"
#include "payload.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/folder.h"
#include "platform/process.h"

namespace app {

inline constexpr std::string_view kEditorRunning = "editor_running";
inline constexpr std::string_view kServiceStopped = "service_stopped";
inline constexpr std::string_view kEditorStartFailed = "editor_start_failed";

struct launcher {
  std::mutex mu;
  bool running = false;                      // a launch is under way or its editor is open
  std::shared_ptr<platform::Process> child;  // the editor, from its start until handled
  std::string backupDir;                     // the -backups value; never changes after start-up
  bool stopped = false;                      // the service was told to stop; never goes back
  std::function<void()> onShutdown;          // closes the shutdown channel, at most once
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

  // Marks the service stopped and closes the shutdown channel; refused with "editor_running"
  // while a launch is under way or the editor is open. Takes `mu`.
  platform::Error stop();

  // A console signal: marks the service ending and ends a recorded editor by force; a launch
  // under way sees the mark and ends its editor itself. `end_by` is the system's deadline for
  // the process, if the signal came with one. A later signal only brings the deadline
  // forward. Takes `mu`.
  void terminate(std::optional<std::chrono::steady_clock::time_point> end_by);

  // Opens the editor for `vin` and returns its page address as it printed it. Reserves the
  // launcher while it runs; on success the editor's supervisor keeps the reservation until the
  // editor exits. Takes `mu` briefly; waits (network, process) without it.
  platform::Result<std::string> launch(const platform::Context& ctx, std::string_view vin);
};

// True when `line`, the editor's first output line, is an address the page may go to: an
// "http" URL on a loopback IP literal with an explicit port, no user information and a
// fragment (the editor's token) of at least 32 bytes once decoded.
bool AcceptableAddress(std::string_view line);

// Reads the editor's first output line, without its line feed and a carriage return right
// before it; a last line without a line feed counts. Empty text when the output ends or fails
// first, or when the line and its end do not fit into 65,536 bytes.
std::string FirstLine(platform::OutputPipe& output);

// How long the editor has to print its address; fixed at build time (20 s in the shipped
// build).
extern const std::chrono::milliseconds kAddressWait;

// Run by a launch between writing the editor's program and starting it. Shipped builds have
// none; a test build uses it to hold a launch at that step.
extern void (*const kBeforeEditorStart)();

// Called once serving has ended, before the process exits: gives a launch that is writing or
// starting its editor time to finish and clean up, the editor about 2 s to end after a signal
// ended it, and then the removal of its folder as long as it keeps removing entries. Returns
// earlier, whatever is left, when the system's deadline (`deadline`) comes near; a launch
// still starting its editor then is left to end with the process, and its folder is removed
// as far as it can be. Never kills the editor itself. Takes `mu` briefly.
void WaitForLaunchesToSettle(launcher& l);

// The default configuration server base URL, fixed at build time.
extern const std::string_view kServerBaseURL;

// The route table: "/" (the page, and every path nobody else claims), "/api/version",
// "/api/shutdown" and "/api/login". `l` must outlive serving. Fails when the page cannot be
// assembled; the error names the missing file, or is "compatibility_invalid".
platform::Error AddRoutes(localweb::Mux& routes, launcher& l);

// "/api/login": decodes {"vin": ...}, launches the editor within 150 s or until the page's
// connection closes, and answers {"url": ...}. It waits, so it runs on a thread of its own.
void OpenEditorHandler(launcher& l, localweb::ResponseWriter& w, localweb::Request& r);

}  // namespace app
