// The launcher as a technician meets it on Windows: the real programs, started from the test
// bundle's folder, against the stand-in configuration server on loopback. What Wine cannot
// show is skipped there, and said so; on Windows nothing is skipped.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cwchar>
#include <set>
#include <string>

#include "child.h"
#include "platform/json.h"
#include "platform/test_support.h"
#include "platform/test_support_windows.h"
#include "platform/win32.h"

namespace e2e {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using platform::testing::UnderWine;
using platform::win32::Narrow;
using platform::win32::Widen;

constexpr char kVin[] = "1HGCM82633A004352";

struct Answer {
  int status = 0;
  std::string body;
};

// POSTs `body` as JSON to http://`addr``path` with the session token.
Answer Post(const std::string& addr, const std::string& path, const std::string& token,
            const std::string& body) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  const auto colon = addr.rfind(':');
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address(addr.substr(0, colon)),
                  static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))},
                 ec);
  if (ec) return {};
  http::request<http::string_body> req{http::verb::post, path, 11};
  req.set(http::field::host, addr);
  req.set(http::field::content_type, "application/json");
  req.set("X-Session-Token", token);
  req.body() = body;
  req.prepare_payload();
  http::write(socket, req, ec);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  if (!ec) http::read(socket, buffer, res, ec);
  if (ec) return {};
  return {static_cast<int>(res.result_int()), res.body()};
}

// The address and token of a page address "http://ADDR/#TOKEN".
struct Page {
  std::string addr, token;
};
Page ParsePage(const std::string& url) {
  const std::size_t start = url.find("http://");
  const std::size_t slash = url.find('/', start + 7);
  const std::size_t hash = url.find('#', slash);
  if (start == std::string::npos || slash == std::string::npos || hash == std::string::npos) {
    return {};
  }
  return {url.substr(start + 7, slash - start - 7), url.substr(hash + 1)};
}

// The editor folders in the system's temporary folder.
std::set<std::wstring> EditorFolders() {
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  std::set<std::wstring> folders;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((std::wstring(temp) + L"vk7r-config-*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return folders;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      folders.insert(std::wstring(temp) + found.cFileName);
    }
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return folders;
}

std::string Member(const std::string& json, std::string_view name) {
  std::string value;
  const platform::json::Field fields[] = {{name, &value}};
  platform::json::Read(json, fields, platform::json::kIgnoreUnknown);
  return value;
}

// A font record to be filled in, sized as the console calls want it.
CONSOLE_FONT_INFOEX EmptyFont() {
  CONSOLE_FONT_INFOEX font{};
  font.cbSize = sizeof font;
  return font;
}

// Whether the console of `screen` shows a TrueType font (the others are raster fonts).
bool IsTrueType(HANDLE screen) {
  CONSOLE_FONT_INFOEX font = EmptyFont();
  return GetCurrentConsoleFontEx(screen, FALSE, &font) && (font.FontFamily & TMPF_TRUETYPE);
}

class WindowsLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // On a free port, which the launchers started after it are told: a run of its own.
    auto [server, err] = Child::Start("vk7r-config-server.exe", {"-listen", "127.0.0.1:0"});
    ASSERT_FALSE(err) << err.Text();
    server_ = std::move(server);
    const std::string line = server_->ReadLine().value_or("");
    constexpr std::string_view kListening = "listening on ";
    ASSERT_TRUE(line.starts_with(kListening)) << line;
    const std::string url = "http://" + line.substr(kListening.size()) + "/api/vk7r-config";
    ASSERT_TRUE(SetEnvironmentVariableW(L"VK7R_TEST_SERVER_URL", Widen(url).c_str()));
    before_ = EditorFolders();
  }

  // An editor that a failed test left open is asked to end, which ends its launcher too and
  // removes its folder; ended by force, the launcher would leave both behind.
  void TearDown() override {
    if (!editor_.token.empty()) Post(editor_.addr, "/api/quit", editor_.token, "{}");
    if (launcher_) launcher_->Wait(10s);
  }

  // Starts a launcher beside this program, reads its banner and keeps its page.
  Child* StartLauncher(const std::string& program, const std::vector<std::string>& args,
                       DWORD flags = 0) {
    auto [launcher, err] = Child::Start(program, args, flags);
    EXPECT_FALSE(err) << err.Text();
    if (err) return nullptr;
    launcher_ = std::move(launcher);
    page_ = ParsePage(launcher_->ReadLine().value_or(""));
    EXPECT_FALSE(page_.token.empty()) << program << " printed no banner";
    return launcher_.get();
  }

  Answer Api(const std::string& path, const std::string& body = "{}") {
    return Post(page_.addr, path, page_.token, body);
  }

  // Opens the editor and returns its page; the one new editor folder goes to `folder`.
  Page OpenEditor(std::wstring* folder) {
    const Answer opened = Api("/api/login", R"({"vin":" 1hgcm82633a004352 "})");
    EXPECT_EQ(opened.status, 200) << opened.body;
    std::set<std::wstring> added;
    for (const std::wstring& f : EditorFolders()) {
      if (!before_.contains(f)) added.insert(f);
    }
    EXPECT_EQ(added.size(), 1u) << "one new editor folder";
    if (!added.empty()) *folder = *added.begin();
    editor_ = ParsePage(Member(opened.body, "url"));
    return editor_;
  }

  void ExpectNoFolderLeft(const char* when) {
    EXPECT_EQ(EditorFolders(), before_) << "an editor folder is left after " << when;
    if (UnderWine()) {
      std::printf(
          "note: Wine lets a running program's file be deleted; that the editor's folder goes "
          "only once the launcher lets go of the ended editor is shown on Windows\n");
    }
  }

  std::unique_ptr<Child> server_;
  std::unique_ptr<Child> launcher_;
  std::set<std::wstring> before_;
  Page page_;    // the launcher's
  Page editor_;  // the editor's, once opened
};

TEST_F(WindowsLauncherTest, EditorOpensInAPrivateFolderWithTheBackupFolderIntact) {
  // A folder name in Cyrillic, as a technician's own Windows would name it; before Windows 10
  // 1903 it comes in the ANSI code page unless the programs read the wide command line.
  const std::string backups = "C:\\Резервные копии\\ВАЗ 2107";
  Child* launcher = StartLauncher("vk7r-config-local.exe", {"-backups", backups});
  ASSERT_TRUE(launcher);
  std::wstring folder;
  const Page editor = OpenEditor(&folder);
  ASSERT_FALSE(editor.token.empty());
  if (UnderWine()) {
    std::printf("note: Wine does not keep the access list set on a folder; not checked here\n");
  } else {
    platform::testing::ExpectOnlyCurrentUser(folder);
  }

  const Answer session = Post(editor.addr, "/api/session", editor.token, "{}");
  EXPECT_EQ(session.status, 200);
  EXPECT_EQ(Member(session.body, "backups"), backups) << session.body;
  EXPECT_EQ(Member(session.body, "vin"), kVin) << session.body;

  EXPECT_EQ(Post(editor.addr, "/api/quit", editor.token, "{}").status, 200);
  EXPECT_EQ(launcher->Wait(), 0) << "the editor's status 0 ends the launcher";
  // Windows keeps an ended program's file while a handle to its process is open.
  ExpectNoFolderLeft("the editor ended");
}

TEST_F(WindowsLauncherTest, RefusedStartLeavesNoFolder) {
  // Its editor exits at once without printing an address.
  Child* launcher = StartLauncher("vk7r-config-refusing.exe", {});
  ASSERT_TRUE(launcher);
  const Answer refused = Api("/api/login", std::string(R"({"vin":")") + kVin + R"("})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Member(refused.body, "error"), "editor_start_failed") << refused.body;
  ExpectNoFolderLeft("a refused start");
  EXPECT_EQ(Api("/api/shutdown").status, 200);
  EXPECT_EQ(launcher->Wait(), 0);
}

TEST_F(WindowsLauncherTest, InterruptEndsTheEditorAndRemovesItsFolder) {
  // Ctrl+C reaches every program on the console, this test and its runner too; Ctrl+Break
  // (the same interrupt to the launcher) can be sent to the launcher's own group alone, which
  // the editor it starts is part of. This launcher's editor ignores console events, so it ends
  // only when the launcher ends it.
  Child* launcher = StartLauncher("vk7r-config-ignoring-editor.exe", {}, CREATE_NEW_PROCESS_GROUP);
  ASSERT_TRUE(launcher);
  std::wstring folder;
  const Page editor = OpenEditor(&folder);
  ASSERT_FALSE(editor.token.empty());
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, launcher->Id())) {
    ASSERT_TRUE(UnderWine()) << "no console event sent: " << GetLastError();
    std::printf("note: Wine sends no console event here; the interrupt is not checked\n");
    return;  // the editor is ended by its button (TearDown)
  }
  EXPECT_EQ(launcher->Wait(), 0);
  ExpectNoFolderLeft("an interrupt");
  EXPECT_EQ(Post(editor.addr, "/api/session", editor.token, "{}").status, 0)
      << "the editor still answers after its launcher's interrupt";
  if (HasFailure()) return;  // TearDown asks a surviving editor to end
  editor_ = {};
}

TEST_F(WindowsLauncherTest, ConsoleBannerShowsItsLetters) {
  // A screen buffer of our own, never shown: the launcher writes its banner there as any
  // console shows it, and it is read back as characters.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  platform::win32::Handle screen(
      CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inheritable, CONSOLE_TEXTMODE_BUFFER, nullptr));
  if (!screen) {
    ASSERT_TRUE(UnderWine()) << "no console screen buffer: " << GetLastError();
    std::printf("note: Wine gives no console here; the console banner is not checked\n");
    return;
  }
  // The console in Windows 7's default raster font, which has no em dash: the launcher must
  // switch it to a TrueType font. The font is the whole console's, so it is put back after.
  struct FontBack {
    HANDLE screen = nullptr;
    CONSOLE_FONT_INFOEX font = EmptyFont();
    ~FontBack() {
      if (screen) SetCurrentConsoleFontEx(screen, FALSE, &font);
    }
  } font_back;
  bool was_raster = false;
  if (UnderWine()) {
    // Its console in a terminal has no fonts, and setting one ends that console (Wine 8).
    std::printf(
        "note: Wine's console has no fonts; the switch to a TrueType font is not checked\n");
  } else if (GetCurrentConsoleFontEx(screen.get(), FALSE, &font_back.font)) {
    font_back.screen = screen.get();
    CONSOLE_FONT_INFOEX raster = EmptyFont();
    raster.dwFontSize = {8, 12};
    raster.FontFamily = FF_MODERN;
    raster.FontWeight = FW_NORMAL;
    std::wcscpy(raster.FaceName, L"Terminal");
    SetCurrentConsoleFontEx(screen.get(), FALSE, &raster);
    was_raster = !IsTrueType(screen.get());
  }
  if (!UnderWine() && !was_raster) {
    std::printf(
        "note: this console takes no raster font (a terminal that draws its own?); the switch "
        "to a TrueType font is not checked\n");
  }
  auto [started, err] = Child::Start("vk7r-config-local.exe", {}, 0, screen.get());
  ASSERT_FALSE(err) << err.Text();
  launcher_ = std::move(started);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  ASSERT_TRUE(GetConsoleScreenBufferInfo(screen.get(), &info));
  const DWORD width = static_cast<DWORD>(info.dwSize.X);
  std::string shown;
  for (int tries = 0; tries < 1000 && shown.find('#') == std::string::npos; ++tries) {
    Sleep(20);
    std::wstring rows(width * 3, L' ');
    DWORD read = 0;
    ReadConsoleOutputCharacterW(screen.get(), rows.data(), width * 3, {0, 0}, &read);
    rows.erase(rows.find_last_not_of(L' ') + 1);
    shown = Narrow(rows);
  }
  // The token fills the rest of the line, so a complete banner ends with 43 of its characters.
  const std::string prefix = "vK7R Config v";
  EXPECT_TRUE(shown.starts_with(prefix)) << shown;
  EXPECT_NE(shown.find(" \u2014 open / \u043e\u0442\u043a\u0440\u043e\u0439\u0442\u0435: http://"
                       "127.0.0.1:"),
            std::string::npos)
      << shown;
  if (was_raster) {
    EXPECT_TRUE(IsTrueType(screen.get())) << "the console kept its raster font";
  }
  page_ = ParsePage(shown);
  ASSERT_EQ(page_.token.size(), 43u) << shown;
  EXPECT_EQ(Api("/api/shutdown").status, 200);
  EXPECT_EQ(launcher_->Wait(), 0);
}

}  // namespace
}  // namespace e2e
