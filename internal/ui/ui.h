// The launcher's page and every file it loads, built into the program and served from memory.
//
//   auto [page, err] = ui::Launcher();      // once, at start-up; err names what failed
//   routes.Handle("/", page);              // "/" and every path no API route claims
//
// Assets come as trees of (path, bytes) entries. Each page has a folder of its own
// ("launcher/index.html", "launcher/app.js", ...) and shares the icons folder
// ("icons/icon.svg", "icons/identity.html", "icons/version.mjs", ...). Another program that
// serves a page in the same style puts its own folder beside the shared icons:
//
//   std::vector<ui::Asset> files(ui::IconFiles().begin(), ui::IconFiles().end());
//   files.insert(files.end(), EditorFiles().begin(), EditorFiles().end());   // "editor/..."
//   auto [page, err] = ui::Page(files, "editor");
//
// The page handler answers "/" with the page assembled once from `dir`/index.html and the
// identity fragment, and hands every other path to the asset handler: "/icons/..." from the
// icons folder, "/favicon.ico", and everything else from the page's own folder.
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "localweb/server.h"
#include "platform/error.h"

namespace ui {

// One built-in file: its path inside the asset tree, and its bytes. Both views point to data
// that lives as long as the program.
using Asset = std::pair<std::string_view, std::string_view>;

// The shared icons folder, "icons/<name>"; linked in from the ui_icon_files library.
std::span<const Asset> IconFiles();
// The launcher page's folder, "launcher/<name>"; linked in from the ui_launcher_files library.
std::span<const Asset> LauncherFiles();

// The launcher page: `Page` over the launcher's folder and the shared icons.
platform::Result<localweb::Handler> Launcher();

// The page handler for the folder `dir` of `files` (see withIdentity). The handler keeps its
// own copy of the entries, so `files` itself need not outlive it.
platform::Result<localweb::Handler> Page(std::span<const Asset> files, std::string_view dir);

// "linux/amd64", "windows/386": the system and processor the program was built for.
std::string_view PlatformText();

// The two halves of Page, by the names the rest of the design uses.
//
// withIdentity reads `dir`/index.html and icons/identity.html, checks the current version,
// assembles the page and returns the handler that serves it. Fails with "open <path>: file
// does not exist" for a missing template or fragment, and "compatibility_invalid" for a
// current version that breaks the version grammar.
platform::Result<localweb::Handler> withIdentity(std::span<const Asset> files,
                                                 std::string_view dir);
// The asset handler alone: "/icons/" from the icons folder, "/favicon.ico", and every other
// path from the folder `dir`.
localweb::Handler withIcons(std::span<const Asset> files, std::string_view dir);

namespace internal {

// The texts that fill the page's placeholders.
struct Fill {
  std::string_view version;
  std::string_view platform;
  std::string_view build;
};

// Assembly with its inputs given, for tests: "{{APP_IDENTITY}}" first, then the other three
// placeholders in one more pass that does not scan what it inserts.
platform::Result<std::string> Assemble(std::span<const Asset> files, std::string_view dir,
                                       const Fill& fill);

}  // namespace internal
}  // namespace ui
