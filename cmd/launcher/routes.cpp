// The route table and its handlers: the page, the version status, the stop and the
// open-editor route.
#include "routes.h"

#include <optional>

#include "compat/compat.h"
#include "ui/ui.h"

namespace app {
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

// Decodes {"vin": ...}, launches the editor within `kRequestLimit` or until the page's connection
// closes, and answers {"url": ...}. It waits, so it runs on a thread of its own.
void OpenEditorHandler(launcher& l, localweb::ResponseWriter& w, localweb::Request& r) {
  std::string vin;
  const platform::json::Field fields[] = {{"vin", &vin}};
  if (platform::Error err = localweb::Decode(w, r, fields)) {
    localweb::JSON(w, std::nullopt, err);
    return;
  }
  // Ends at the limit or with the request's own context, when the page's connection closes.
  const platform::Context ctx = r.ctx.WithTimeout(kRequestLimit);
  auto [url, err] = l.launch(ctx, vin);
  localweb::JSON(w, platform::json::Encode({{"url", url}}), err);
  ctx.Cancel();
}

}  // namespace

platform::Error AddRoutes(localweb::Mux& routes, launcher& l) {
  using localweb::Runs;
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
