#include "page.h"

namespace editor {
namespace {

std::string ContentType(std::string_view name) {
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  return "text/html; charset=utf-8";
}

void ServePage(localweb::ResponseWriter& w, localweb::Request& r) {
  const std::string_view name = r.path == "/" ? "index.html" : std::string_view(r.path).substr(1);
  for (const auto& [file, bytes] : pageFiles()) {
    if (file == name && (r.method == "GET" || r.method == "HEAD")) {
      w.SetHeader("Content-Type", ContentType(file));
      w.Write(bytes);
      return;
    }
  }
  localweb::NotFound(w, r);
}

}  // namespace

void AddRoutes(localweb::Mux& routes, const Session& session, std::function<void()> quit) {
  routes.Handle("/", ServePage);
  routes.Handle("/api/session", [&session](localweb::ResponseWriter& w, localweb::Request& r) {
    if (platform::Error err = localweb::Decode(w, r, {})) return localweb::JSON(w, {}, err);
    localweb::JSON(w,
                   platform::json::Encode({{"backups", session.backupDir},
                                           {"launcher_version", session.launcherVersion},
                                           {"vin", session.vin}}),
                   {});
  });
  routes.Handle("/api/quit", [quit](localweb::ResponseWriter& w, localweb::Request& r) {
    if (platform::Error err = localweb::Decode(w, r, {})) return localweb::JSON(w, {}, err);
    localweb::JSON(w, platform::json::Encode({{"stopped", true}}), {});
    // The orderly stop that follows still delivers this answer.
    quit();
  });
}

}  // namespace editor
