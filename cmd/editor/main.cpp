// vk7r-editor: the editor the launcher opens. It serves its own guarded page on loopback,
// prints the page's address as its first line, and ends with status 0 when the page's button
// asks it to, which ends the launcher too. An interrupt or termination signal ends it with
// its default, non-zero status.
//
// A test build (VK7R_EDITOR_IGNORES_CONSOLE_EVENTS set to 1) takes the console's interrupt and
// termination requests and ignores them: it shares its launcher's console, so only then does
// a test see the launcher end it by itself. The shipped editor is never built so.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "localweb/server.h"
#include "page.h"
#include "platform/command_line.h"
#include "platform/console.h"
#include "session.h"

#ifndef VK7R_EDITOR_IGNORES_CONSOLE_EVENTS
#define VK7R_EDITOR_IGNORES_CONSOLE_EVENTS 0
#endif
#if VK7R_EDITOR_IGNORES_CONSOLE_EVENTS
#include "platform/signals.h"
#endif

namespace {

int Run(int argc, char** argv) {
  const std::vector<std::string> all = platform::Args(argc, argv);
  const std::vector<std::string_view> args(all.begin() + (all.empty() ? 0 : 1), all.end());
  const std::optional<std::string> session_text = platform::Getenv("VK7R_CONFIG_SESSION");
  const std::optional<std::string> version = platform::Getenv("VK7R_CONFIG_LAUNCHER_VERSION");
#if VK7R_EDITOR_IGNORES_CONSOLE_EVENTS
  // Captured and never waited for: every request is absorbed for as long as the editor runs.
  auto [ignored_events, capture_err] = platform::CaptureSignals();
  if (capture_err) {
    platform::WriteStderr("vk7r-editor: " + capture_err.Text() + "\n");
    return 1;
  }
#endif
  auto [session, err] = editor::ReadSession(args, session_text, version);
  if (err) {
    platform::WriteStderr("vk7r-editor: " + err.Text() + "\n");
    return 2;
  }
  auto [server, server_err] = localweb::New("127.0.0.1:0");
  if (server_err) {
    platform::WriteStderr("vk7r-editor: " + server_err.Text() + "\n");
    return 1;
  }
  const platform::Context quit = platform::Context::Background().WithCancel();
  localweb::Mux routes;
  if (platform::Error page_err = editor::AddRoutes(routes, session, [quit] { quit.Cancel(); })) {
    platform::WriteStderr("vk7r-editor: " + page_err.Text() + "\n");
    return 1;
  }

  platform::WriteStdout(server->URL + "\n");
  platform::Error result = server->ServeUntil(routes, quit);
  if (!result.Is(localweb::Errc::kServerClosed)) {
    platform::WriteStderr("vk7r-editor: " + result.Text() + "\n");
    std::_Exit(1);
  }
  // Serving threads may still hold the routes; end around them. _Exit rather than quick_exit:
  // nothing is registered for the latter, and the Windows C runtime lacks it.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
