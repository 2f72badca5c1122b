// The Windows programs under Wine, driven from Linux as the Linux launcher is: the shipped
// launcher's banner, page, guard and stop route, and the test bundle's launcher against this
// run's stand-in configuration server, the bundled Windows editor included. scripts/test-windows
// runs it in a prefix it has made, telling it where things are:
//
//   VK7R_WINE              Wine's loader for that prefix (/usr/lib/wine/wine, ...)
//   WINEPREFIX             the prefix
//   VK7R_WINDOWS_SHIPPED   the shipped vk7r-config.exe
//   VK7R_WINDOWS_BUNDLE    the test bundle's folder (vk7r-config-local.exe)
//   VK7R_WINDOWS_PLATFORM  what the page names as the platform built for ("windows/386")
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::string Setting(const char* name) {
  const char* value = getenv(name);
  return value == nullptr ? "" : value;
}

// Starts the Windows program `exe` under Wine.
Running StartUnderWine(const std::string& exe, const std::vector<std::string>& args = {}) {
  std::vector<std::string> all = {exe};
  all.insert(all.end(), args.begin(), args.end());
  Running r;
  r.process = Process::Start(Setting("VK7R_WINE"), all);
  // A fresh prefix may take a while to start its first program.
  if (r.process) ParseBanner(r.process->FirstLine(30s), &r.banner);
  return r;
}

// The editors' folders in the prefix's temporary folders.
std::vector<fs::path> EditorFolders() {
  std::vector<fs::path> found;
  std::error_code ec;
  const fs::path users = fs::path(Setting("WINEPREFIX")) / "drive_c/users";
  for (fs::recursive_directory_iterator
           it(users, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    if (it.depth() > 5) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory(ec) && it->path().filename().string().starts_with("vk7r-config-")) {
      found.push_back(it->path());
      it.disable_recursion_pending();
    }
  }
  return found;
}

class WineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* name :
         {"VK7R_WINE", "WINEPREFIX", "VK7R_WINDOWS_SHIPPED", "VK7R_WINDOWS_BUNDLE"}) {
      ASSERT_NE(Setting(name), "") << name << " is not set; scripts/test-windows sets it";
    }
    // Wine reads the command line's bytes in the locale's character set.
    setenv("LC_ALL", "C.UTF-8", 1);
  }
};

// The shipped program, the same one for the banner, the page and the guard.
class WineShippedTest : public WineTest {
 protected:
  static void SetUpTestSuite() {
    WineTest::SetUpTestSuite();
    if (HasFatalFailure()) return;
    r_ = new Running(StartUnderWine(Setting("VK7R_WINDOWS_SHIPPED")));
    ASSERT_TRUE(Started(*r_));
  }
  static void TearDownTestSuite() {
    delete r_;
    r_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(r_ != nullptr && r_->banner.port != 0); }
  static Running* r_;
};
Running* WineShippedTest::r_ = nullptr;

TEST_F(WineShippedTest, BannerIsOneLineOfUTF8) {
  // Its exact bytes: the banner of this version, a line feed and no carriage return.
  const std::string& out = r_->process->Stdout();
  const std::string line = out.substr(0, out.find('\n'));
  EXPECT_EQ(out, line + "\n");
  EXPECT_EQ(line.find('\r'), std::string::npos);
  EXPECT_TRUE(r_->banner.addr.starts_with("127.0.0.1:")) << line;
}

TEST_F(WineShippedTest, PageIsServedBehindTheGuardNamingItsPlatform) {
  Answer page = Exchange(r_->banner, Request("GET", "/", r_->banner.addr));
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.Header("content-security-policy").starts_with("default-src "));
  EXPECT_TRUE(page.Header("content-type").starts_with("text/html"));
  EXPECT_NE(page.body.find("<title>vK7R Config"), std::string::npos) << page.body.substr(0, 300);
  const std::string platform = Setting("VK7R_WINDOWS_PLATFORM");
  EXPECT_NE(page.body.find(Version() + " " + platform), std::string::npos)
      << "the platform is not " << platform;
}

TEST_F(WineShippedTest, GuardRefusesAForeignHostAndAMissingToken) {
  const Banner& b = r_->banner;
  struct Case {
    const char* name;
    std::string request, want_body;
  } cases[] = {
      {"host", Request("GET", "/", "localhost:" + std::to_string(b.port)), "invalid host\n"},
      {"session",
       Request("POST", "/api/version", b.addr, "Content-Type: application/json\r\n", "{}"),
       "invalid session\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Exchange(b, c.request);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, c.want_body);
  }
}

TEST_F(WineTest, ShippedLauncherStopsQuietlyOnItsStopRoute) {
  Running r = StartUnderWine(Setting("VK7R_WINDOWS_SHIPPED"));
  ASSERT_TRUE(Started(r));
  Answer a = Exchange(r.banner, ApiRequest(r.banner, "/api/shutdown", "{}"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"stopped\":true}\n");
  EXPECT_EQ(r.process->Wait(20s), 0);
  EXPECT_EQ(r.process->Stderr(), "");
}

// The test bundle's launcher, which asks the stand-in server that its test started.
class WineLocalTest : public WineTest {
 protected:
  void SetUp() override {
    server_ = ConfigServer::Start();
    ASSERT_TRUE(server_);
    ASSERT_TRUE(EditorFolders().empty()) << "an editor folder is there before the test";
  }

  void StartLocal(const std::vector<std::string>& args = {}) {
    r_ = StartUnderWine(
        (fs::path(Setting("VK7R_WINDOWS_BUNDLE")) / "vk7r-config-local.exe").string(), args);
    ASSERT_TRUE(Started(r_));
  }

  // Opens the bundled editor for a VIN, in one folder of its own.
  void OpenEditor() {
    Answer a = Exchange(r_.banner,
                        ApiRequest(r_.banner, "/api/login", R"({"vin":" 1hgcm82633a004352 "})"));
    ASSERT_EQ(a.status, 200) << a.body;
    static const std::regex kUrl(
        R"re(\{"url":"(http://(127\.0\.0\.1:([0-9]+))/#([A-Za-z0-9_-]{43}))"\}\n)re");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(a.body, m, kUrl)) << a.body;
    editor_ = Banner{.url = m[1],
                     .origin = "http://" + m[2].str(),
                     .addr = m[2],
                     .token = m[4],
                     .port = std::stoi(m[3])};
    EXPECT_EQ(EditorFolders().size(), 1u) << "the editor's folder is not there";
  }

  // The launcher's end: orderly, quiet, and no editor folder left.
  void ExpectOrderlyEnd() {
    EXPECT_EQ(r_.process->Wait(30s), 0) << r_.process->Stderr();
    EXPECT_EQ(r_.process->Stderr(), "");
    EXPECT_EQ(EditorFolders(), std::vector<fs::path>{});
  }

  std::unique_ptr<ConfigServer> server_;
  Running r_;
  Banner editor_;
};

TEST_F(WineLocalTest, VersionAgainstTheStandInServerIsCompatible) {
  ASSERT_NO_FATAL_FAILURE(StartLocal());
  Answer a = Exchange(r_.banner, ApiRequest(r_.banner, "/api/version", "{}"));
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find(R"("compatible":true)"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find(R"("current":")" + Version() + "\""), std::string::npos) << a.body;
}

TEST_F(WineLocalTest, EditorGetsTheVINAndACyrillicBackupFolderAndItsButtonEndsBoth) {
  ASSERT_NO_FATAL_FAILURE(StartLocal({"-backups", "C:\\Резервные копии"}));
  ASSERT_NO_FATAL_FAILURE(OpenEditor());
  Answer session = Exchange(editor_, ApiRequest(editor_, "/api/session", "{}"));
  EXPECT_EQ(session.status, 200);
  EXPECT_NE(session.body.find(R"("vin":"1HGCM82633A004352")"), std::string::npos) << session.body;
  EXPECT_NE(session.body.find(R"("backups":"C:\\Резервные копии")"), std::string::npos)
      << session.body;
  // Not while the editor is open.
  EXPECT_EQ(Exchange(r_.banner, ApiRequest(r_.banner, "/api/shutdown", "{}")).status, 400);
  EXPECT_EQ(Exchange(editor_, ApiRequest(editor_, "/api/quit", "{}")).status, 200);
  ExpectOrderlyEnd();
}

// Wine turns SIGINT into the console's Ctrl+C event, which the launcher takes as the interrupt.
// The signal reaches the launcher's process alone, so the editor's end is the launcher's doing.
TEST_F(WineLocalTest, InterruptWithTheEditorOpenEndsBoth) {
  ASSERT_NO_FATAL_FAILURE(StartLocal());
  ASSERT_NO_FATAL_FAILURE(OpenEditor());
  r_.process->Signal(SIGINT);
  ExpectOrderlyEnd();
  EXPECT_FALSE(Client("127.0.0.1", editor_.port).Connected()) << "the editor still answers";
}

}  // namespace
}  // namespace e2e
