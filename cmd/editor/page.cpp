#include "page.h"

#include <vector>

#include "ui/ui.h"

namespace editor {

platform::Error AddRoutes(localweb::Mux& routes, const Session& session,
                          std::function<void()> quit) {
  // The page in the launcher's style: its own folder beside the shared icons.
  std::vector<ui::Asset> files(ui::IconFiles().begin(), ui::IconFiles().end());
  files.insert(files.end(), pageFiles().begin(), pageFiles().end());
  auto [page, err] = ui::Page(files, "editor");
  if (err) return err;
  routes.Handle("/", std::move(page));
  routes.Handle("/api/session", [&session](localweb::ResponseWriter& w, localweb::Request& r) {
    if (platform::Error err = localweb::Decode(w, r, {})) return localweb::JSON(w, {}, err);
    localweb::JSON(w,
                   platform::json::Encode({{"backups", session.backupDir},
                                           {"launcher_version", session.launcherVersion},
                                           {"vin", session.vin}}),
                   {});
  });
  routes.Handle("/api/quit",
                [quit = std::move(quit)](localweb::ResponseWriter& w, localweb::Request& r) {
                  if (platform::Error err = localweb::Decode(w, r, {}))
                    return localweb::JSON(w, {}, err);
                  localweb::JSON(w, platform::json::Encode({{"stopped", true}}), {});
                  // The orderly stop that follows still delivers this answer.
                  quit();
                });
  return {};
}

}  // namespace editor
