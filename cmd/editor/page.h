// The editor's page and its API, served behind localweb's guard.
//
//   "/" and its files  the page (built in, in the launcher page's style with the shared
//                      icons), which asks the API what to show
//   "/api/session"     {"backups":...,"launcher_version":...,"vin":...}
//   "/api/quit"        answers {"stopped":true}, then calls `quit`
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "localweb/server.h"
#include "session.h"

namespace editor {

// `session` must outlive serving; `quit` must not block. Fails when the built-in page cannot
// be assembled.
platform::Error AddRoutes(localweb::Mux& routes, const Session& session,
                          std::function<void()> quit);

// The page's own folder, "editor/<name>" (built in).
std::span<const std::pair<std::string_view, std::string_view>> pageFiles();

}  // namespace editor
