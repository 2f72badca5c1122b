// vk7r-editor: the editor the launcher opens. It serves its own guarded page on loopback,
// prints the page's address as its first line, and ends with status 0 when the page's button
// asks it to, which ends the launcher too. An interrupt or termination signal ends it with
// its default, non-zero status.
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <vector>

#include "localweb/server.h"
#include "page.h"
#include "session.h"

namespace {

std::optional<std::string_view> Variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return value;
}

int Run(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto [session, err] = editor::ReadSession(args, Variable("VK7R_CONFIG_SESSION"),
                                            Variable("VK7R_CONFIG_LAUNCHER_VERSION"));
  if (err) {
    std::cerr << "vk7r-editor: " << err.Text() << '\n';
    return 2;
  }
  auto [server, server_err] = localweb::New("127.0.0.1:0");
  if (server_err) {
    std::cerr << "vk7r-editor: " << server_err.Text() << '\n';
    return 1;
  }
  const platform::Context quit = platform::Context::Background().WithCancel();
  localweb::Mux routes;
  if (platform::Error page_err = editor::AddRoutes(routes, session, [quit] { quit.Cancel(); })) {
    std::cerr << "vk7r-editor: " << page_err.Text() << '\n';
    return 1;
  }

  std::cout << server->URL << '\n' << std::flush;
  platform::Error result = server->ServeUntil(routes, quit);
  if (!result.Is(localweb::Errc::kServerClosed)) {
    std::cerr << "vk7r-editor: " << result.Text() << '\n';
    std::quick_exit(1);
  }
  // Serving threads may still hold the routes; end around them.
  std::quick_exit(0);
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
