// The launcher's own page. Apart from the page machinery, so that another program serving a
// page of its own (the bundled editor) does not carry the launcher's folder.
#include <vector>

#include "ui/ui.h"

namespace ui {

platform::Result<localweb::Handler> Launcher() {
  std::vector<Asset> files(IconFiles().begin(), IconFiles().end());
  files.insert(files.end(), LauncherFiles().begin(), LauncherFiles().end());
  return Page(files, "launcher");
}

}  // namespace ui
