// The launcher's own page. Apart from the page machinery, so that another program serving a
// page of its own (the bundled editor) does not carry the launcher's folder.
#include <utility>
#include <vector>

#include "ui/ui.h"

namespace ui {

platform::Result<localweb::Handler> Launcher() {
  std::vector<Asset> files(IconFiles().begin(), IconFiles().end());
  files.insert(files.end(), LauncherFiles().begin(), LauncherFiles().end());
  auto [page, err] = Page(files, "launcher");
  if (err) return {{}, err};
  // The browser finds the version widget only once app.js has arrived and been parsed; named
  // with the page itself, it is fetched beside app.js instead of after it.
  return {[page = std::move(page)](localweb::ResponseWriter& w, localweb::Request& r) {
            if (r.path == "/") w.SetHeader("Link", "</icons/version.mjs>; rel=modulepreload");
            page(w, r);
          },
          {}};
}

}  // namespace ui
