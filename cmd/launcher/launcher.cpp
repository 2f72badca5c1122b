/*
 * Connects the page's HTTP routes to the shared launcher state. Shutdown goes through `stop`,
 * which decides under the lock whether an editor stands in the way, while version and login
 * requests get threads of their own.
 */
#include "launcher.h"

#include "compat/compat.h"
#include "ui/ui.h"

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

namespace {

void ShutdownHandler(launcher& l, localweb::ResponseWriter& w, localweb::Request& r) {
  if (platform::Error err = localweb::Decode(w, r, {})) {
    localweb::JSON(w, std::nullopt, err);
    return;
  }
  platform::Error err = l.stop();
  localweb::JSON(w, platform::json::Encode({{"stopped", !err}}), err);
}

void VersionHandler(localweb::ResponseWriter& w, localweb::Request& r) {
  auto [client, err] = compat::NewClient(kServerBaseURL);
  if (err) {
    localweb::JSON(w, std::nullopt, err);
    return;
  }
  localweb::JSON(w, compat::ToJSON(client.VersionStatus(r.ctx)), {});
}

}  // namespace

platform::Error AddRoutes(localweb::Mux& routes, launcher& l) {
  using localweb::Runs;
  // Built before the first route is added, so a failure leaves the table untouched.
  auto [page, err] = ui::Launcher();
  if (err) return err;
  routes.Handle("/", std::move(page));
  routes.Handle("/api/version", VersionHandler, Runs::kOwnThread);
  routes.Handle("/api/shutdown", [&l](localweb::ResponseWriter& w, localweb::Request& r) {
    ShutdownHandler(l, w, r);
  });
  routes.Handle(
      "/api/login",
      [&l](localweb::ResponseWriter& w, localweb::Request& r) { OpenEditorHandler(l, w, r); },
      Runs::kOwnThread);
  return {};
}

}  // namespace app
