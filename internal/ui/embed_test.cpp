/*
 * Tests page assembly on its own and then through the handler that Page returns. The Assemble
 * tests pass small in-memory trees, or the built-in ones, and check the two replacement passes:
 * the identity fragment goes in first, then the version, platform and build values, also inside
 * that fragment. The last test builds a handler for a folder other than the launcher's and sends
 * it requests directly, without a server.
 */
#include <gtest/gtest.h>

#include <vector>

#include "release/release.h"
#include "ui/ui.h"

namespace ui {
namespace {

using internal::Assemble;
using internal::Fill;

const Fill kFill{"0.2.4", "linux/amd64", ""};

TEST(AssembleTest, BuiltInPageHasEveryPlaceholderFilled) {
  // Assemble looks for the page template and icons/identity.html in one list, so the two built-in
  // trees are joined first.
  std::vector<Asset> files(IconFiles().begin(), IconFiles().end());
  files.insert(files.end(), LauncherFiles().begin(), LauncherFiles().end());
  auto [page, err] = Assemble(files, "launcher", {"0.2.4", "windows/386", ""});
  ASSERT_FALSE(err) << err.Text();
  // An unknown or misspelt marker is copied through unchanged and causes no error, so this search
  // is what reveals one in the built-in templates.
  EXPECT_EQ(page.find("{{"), std::string::npos);
  EXPECT_NE(page.find(R"(<meta name="app-version" content="0.2.4">)"), std::string::npos);
  EXPECT_NE(page.find(R"(<meta name="app-build" content="">)"), std::string::npos);
  EXPECT_NE(
      page.find(R"(<span class="app-build" lang="en">0.2.4 windows/386 <small></small></span>)"),
      std::string::npos);
  // The identity block is the top bar's first child.
  EXPECT_NE(page.find("<header class=\"top\">\n    <div class=\"app-identity\">"),
            std::string::npos);
}

// The first pass puts the fragment in twice; the second fills the version and build markers it
// brought along. The platform value {{APP_BUILD}} is inserted in that second pass and so survives
// as text.
TEST(AssembleTest, PassesDoNotRescanWhatTheyInsert) {
  const std::vector<Asset> files = {
      {"page/index.html", "<{{APP_IDENTITY}}|{{APP_IDENTITY}}|{{APP_VERSION}}{{APP_PLATFORM}}>"},
      {"icons/identity.html", "[{{APP_IDENTITY}} {{APP_VERSION}} {{APP_BUILD}}]"},
  };
  // Values that look like placeholders stay as they are; so does a fragment's own
  // "{{APP_IDENTITY}}", which the first pass inserted and does not scan again.
  auto [page, err] = Assemble(files, "page", {"1.2.3", "{{APP_BUILD}}", "{{APP_VERSION}}"});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(page,
            "<[{{APP_IDENTITY}} 1.2.3 {{APP_VERSION}}]|[{{APP_IDENTITY}} 1.2.3 {{APP_VERSION}}]|"
            "1.2.3{{APP_BUILD}}>");
}

TEST(AssembleTest, AMarkerRightAfterStrayBracesIsReplaced) {
  const std::vector<Asset> files = {
      {"page/index.html", "{{{{APP_IDENTITY}} {{{APP_VERSION}}} {{x}}"},
      {"icons/identity.html", "id"},
  };
  auto [page, err] = Assemble(files, "page", {"1.2.3", "", ""});
  ASSERT_FALSE(err) << err.Text();
  // Where no marker starts at a "{{", one brace is copied and the search moves on by one. The four
  // opening braces thus give two literal ones before "id", and {{{APP_VERSION}}} keeps one brace
  // on each side. {{x}} matches no marker and stays.
  EXPECT_EQ(page, "{{id {1.2.3} {{x}}");
}

TEST(AssembleTest, StartUpFailures) {
  struct Case {
    std::string name;
    std::vector<Asset> files;
    std::string version, want;
  };
  // The checks run in the order template, fragment, version, and the first failure is returned.
  // The version rows therefore supply both files, or a missing file would be reported instead.
  const Case cases[] = {
      {"no template",
       {{"icons/identity.html", "x"}, {"launcher/app.js", ""}},
       "0.2.4",
       "open launcher/index.html: file does not exist"},
      {"template in another folder",
       {{"icons/identity.html", "x"}, {"editor/index.html", "x"}},
       "0.2.4",
       "open launcher/index.html: file does not exist"},
      {"no identity fragment",
       {{"launcher/index.html", "x"}},
       "0.2.4",
       "open icons/identity.html: file does not exist"},
      {"invalid current version",
       {{"launcher/index.html", "x"}, {"icons/identity.html", "x"}},
       "0.2",
       "compatibility_invalid"},
      {"leading zero in the current version",
       {{"launcher/index.html", "x"}, {"icons/identity.html", "x"}},
       "0.02.4",
       "compatibility_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [page, err] = Assemble(c.files, "launcher", {c.version, "linux/amd64", ""});
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST(PageTest, AnotherProgramServesItsOwnFolderWithTheSharedIcons) {
  std::vector<Asset> files(IconFiles().begin(), IconFiles().end());
  files.push_back({"editor/index.html", "<p>{{APP_VERSION}}</p>"});
  files.push_back({"editor/app.js", "// editor"});
  auto [handler, err] = Page(files, "editor");
  ASSERT_FALSE(err) << err.Text();
  // Only the list goes away. The entries are views, so the bytes, here literals and the built-in
  // tree, must outlive the handler.
  files.clear();  // the handler keeps its own entries

  struct Case {
    std::string path;
    int want_status;
    std::string want_body;
  };
  // Paths are looked up relative to the program's own folder: /app.js finds editor/app.js, while
  // /editor/app.js would need editor/editor/app.js. The launcher's files were not added to the
  // list, so nothing of theirs can answer for /style.css.
  const Case cases[] = {
      {"/", 200, "<p>" + release::CurrentVersion() + "</p>"},
      {"/app.js", 200, "// editor"},
      {"/style.css", 404, "404 page not found\n"},
      {"/editor/app.js", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    localweb::ResponseWriter w;
    localweb::Request r;
    r.method = "GET";
    r.path = c.path;
    handler(w, r);
    EXPECT_EQ(w.status(), c.want_status);
    EXPECT_EQ(w.body(), c.want_body);
  }
  localweb::ResponseWriter w;
  localweb::Request r;
  // Icons come from the shared folder whichever program is served. The .mjs ending does not match
  // .js, so it depends on its own entry in the type table.
  r.path = "/icons/version.mjs";
  handler(w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.GetHeader("Content-Type"), "text/javascript; charset=utf-8");
}

}  // namespace
}  // namespace ui
