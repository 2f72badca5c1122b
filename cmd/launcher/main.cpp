// vk7r-config: serves the launcher page on loopback until the page, the editor or a console
// signal ends it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "ending.h"
#include "flags.h"
#include "launcher.h"
#include "localweb/server.h"
#include "platform/command_line.h"
#include "platform/console.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "platform/threads.h"
#include "release/release.h"
#include "routes.h"

namespace app {
namespace {

bool IsNormalEnd(const platform::Error& err) {
  return !err || err.Is(localweb::Errc::kServerClosed) || err.Is(localweb::Errc::kClosedConnection);
}

int Run(int argc, char** argv) {
  platform::UseOwnThreadStacks();
  platform::ResetInheritedSignals();
  const std::string& version = release::CurrentVersion();

  // Read wide on Windows, so that a -backups folder outside the ANSI code page arrives whole.
  const std::vector<std::string> all = platform::Args(argc, argv);
  std::vector<std::string_view> args(all.begin() + (all.empty() ? 0 : 1), all.end());
  const ParsedFlags parsed = ParseFlags(args);
  const std::string program = all.empty() ? "vk7r-config" : all[0];
  if (parsed.outcome == ParsedFlags::kHelp) {
    platform::WriteStderr(Usage(program));
    return 0;
  }
  if (parsed.outcome == ParsedFlags::kError) {
    platform::WriteStderr(parsed.error + '\n' + Usage(program));
    return 2;
  }

  launcher l;
  localweb::Mux routes;

  auto [server, err] = localweb::New(parsed.flags.listen);
  if (err) {
    platform::LogLine(err.Text());
    return 1;
  }

  const platform::Context shutdown = platform::Context::Background().WithCancel();
  l.backupDir = parsed.flags.backups;
  l.pageOrigin = server->Origin;
  l.onShutdown = [shutdown] { shutdown.Cancel(); };
  // The page is assembled here, once; a build that cannot assemble it must not print the
  // banner, so nobody is sent to a page that is not there.
  if (platform::Error page_err = AddRoutes(routes, l)) {
    platform::LogLine(page_err.Text());
    return 1;
  }

  auto [signals, signal_err] = platform::CaptureSignals();
  if (signal_err) {
    platform::LogLine(signal_err.Text());
    return 1;
  }
  // Closing the listener ends serving; a terminated editor lets its supervisor or its launch
  // clean up, which the final wait gives time for. Later signals stay captured and change
  // nothing, but for bringing forward the time the system allows the process.
  try {
    std::thread([&l, &server = *server, queue = std::move(signals)] {
      for (bool first = true;; first = false) {
        const platform::ConsoleEvent event = queue->Wait();
        l.terminate(event.deadline);
        if (first) server.Listener->Close();
      }
    }).detach();
  } catch (const std::system_error& e) {
    platform::LogLine(e.code().message());
    return 1;
  }

  platform::WriteStdout(
      "vK7R Config v" + version +
      " \u2014 open / \u043e\u0442\u043a\u0440\u043e\u0439\u0442\u0435: " + server->URL + "\n");

  platform::Error result = server->ServeUntil(routes, shutdown);
  if (!IsNormalEnd(result)) platform::LogLine(result.Text());
  WaitForLaunchesToSettle(l);
  // Handler and signal threads may still run and use the launcher, the routes and the server;
  // the process ends around them, as it would on a signal, instead of destroying what they
  // use. _Exit rather than quick_exit: nothing is registered for the latter, and the Windows
  // C runtime lacks it.
  std::_Exit(0);
}

}  // namespace
}  // namespace app

int main(int argc, char** argv) { return app::Run(argc, argv); }
