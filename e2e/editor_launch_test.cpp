// Opening the editor end to end: what it is given, what its first line must be, how long it
// has to print it, and what the launcher does when it exits.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "editor_fixture.h"
#include "expect.h"

extern char** environ;

namespace e2e {
namespace {

TEST_F(EditorTest, OpenedSupervisedAndEndedByItsExitStatus) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Inherited look-alikes of the editor's variables, in any letter case, are replaced.
  setenv("vk7r_Config_Session", "{}", 1);
  setenv("VK7R_CONFIG_LAUNCHER_VERSION", "9.9.9", 1);
  setenv("Vk7r_Config_Launcher_Version", "9.9.8", 1);
  setenv("VK7R_E2E_MARK", "kept", 1);
  setenv("VK7R_CONFIG_SESSION_OLD", "kept", 1);  // only a look-alike's beginning
  // What the editor must inherit, in this order: everything but the look-alikes.
  std::vector<std::string> inherited;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string upper = *entry;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (!upper.starts_with("VK7R_CONFIG_SESSION=") &&
        !upper.starts_with("VK7R_CONFIG_LAUNCHER_VERSION=")) {
      inherited.push_back(*entry);
    }
  }
  Running r = Start(kFakeLauncher, {"-backups", "/backups/a b"});
  ASSERT_TRUE(Started(r));
  for (const char* name :
       {"vk7r_Config_Session", "VK7R_CONFIG_LAUNCHER_VERSION", "Vk7r_Config_Launcher_Version",
        "VK7R_E2E_MARK", "VK7R_CONFIG_SESSION_OLD"}) {
    unsetenv(name);
  }

  Answer a = Login(r, " 1hgbh41jxmn109186\\t");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("content-type"), "application/json");
  // As printed, without the carriage return and line feed.
  EXPECT_EQ(a.body, R"({"url":")" + kFakeAddress + "\"}\n");
  ExpectSecurityHeaders(a);

  EXPECT_EQ(Read(fake_ / "args"), "--backups\n/backups/a b\n");
  EXPECT_EQ(Read(fake_ / "fds"), "0\n1\n2\n");
  EXPECT_EQ(Read(fake_ / "stdin"), "/dev/null\n");
  std::vector<std::string> env;
  std::istringstream lines(Read(fake_ / "env"));
  for (std::string line; std::getline(lines, line);) env.push_back(line);
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env[env.size() - 2], R"(VK7R_CONFIG_SESSION={"vin":"1HGBH41JXMN109186"})");
  EXPECT_EQ(env.back(), "VK7R_CONFIG_LAUNCHER_VERSION=" + Version());
  EXPECT_EQ(std::count(env.begin(), env.end(), "VK7R_E2E_MARK=kept"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "VK7R_CONFIG_SESSION_OLD=kept"), 1);
  env.resize(env.size() - 2);
  EXPECT_EQ(env, inherited);

  // While it is open, another launch and a stop are refused.
  Answer second = Login(r);
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.body, RefusalBody("editor_running"));
  Answer stop = Exchange(r.banner, ApiRequest(r.banner, "/api/shutdown", "{}"));
  EXPECT_EQ(stop.body, R"({"error":"editor_running","result":{"stopped":false}})"
                       "\n");

  // Any end but status 0 leaves the launcher serving, and the page can open the editor again.
  for (const char* end : {"1", "2", "killed"}) {
    const pid_t editor = EditorPids().back();
    if (std::string_view(end) == "killed") {
      kill(editor, SIGKILL);
    } else {
      Write(fake_ / "exit", end);
    }
    ASSERT_TRUE(Eventually([&] { return !Alive(editor); })) << end;
    fs::remove(fake_ / "exit");
    Answer again;
    ASSERT_TRUE(Eventually([&] {
      again = Login(r);
      return again.body != RefusalBody("editor_running");
    })) << end;
    EXPECT_EQ(again.status, 200) << end << ": " << again.body;
  }
  EXPECT_EQ(EditorPids().size(), 4u);

  // Status 0 ends the launcher in order.
  Write(fake_ / "exit", "0");
  EXPECT_EQ(r.process->Wait(), 0);
  EXPECT_EQ(r.process->Stderr(), "");
}

// Where and how the editor runs: a new private folder in the system's temporary folder
// holding only the program, started by its full path in the launcher's working folder, and
// without arguments when -backups is not given.
TEST_F(EditorTest, RunsByItsFullPathFromAPrivateFolder) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Running r = Start(kFakeLauncher);
  ASSERT_TRUE(Started(r));
  ASSERT_EQ(Login(r).status, 200);
  const std::vector<fs::path> folders{fs::directory_iterator(tmp_), fs::directory_iterator()};
  ASSERT_EQ(folders.size(), 1u);
  const fs::path& folder = folders[0];
  const fs::path program = folder / "editor.exe";
  EXPECT_TRUE(folder.filename().string().starts_with("vk7r-config-")) << folder;
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder), fs::directory_iterator()),
            std::vector<fs::path>{program});
  for (const fs::path& p : {folder, program}) {
    EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_all) << p;
  }
  // A script runs in its interpreter, which is handed the path the launcher started.
  const std::string proc = "/proc/" + std::to_string(EditorPids().back());
  EXPECT_EQ(Read(proc + "/cmdline"), std::string("/bin/sh") + '\0' + program.string() + '\0');
  EXPECT_EQ(fs::read_symlink(proc + "/cwd"), fs::current_path());
  EXPECT_EQ(Read(fake_ / "args"), "\n");  // printf's line for no arguments
  Write(fake_ / "exit", "0");
  EXPECT_EQ(r.process->Wait(), 0);
}

// The pipe that `pid` writes its standard output to is held open by the launcher `holder`.
bool HoldsOutputPipeOf(pid_t holder, pid_t pid) {
  std::error_code ec;
  const fs::path pipe = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/1", ec);
  if (ec) return false;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(holder) + "/fd", ec)) {
    if (fs::read_symlink(fd.path(), ec) == pipe) return true;
  }
  return false;
}

TEST_F(EditorTest, RefusedFirstLinesAreRefusedWithoutWaiting) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Running r = Start(kFakeLauncher);  // 20 s to print the address
  ASSERT_TRUE(Started(r));
  ASSERT_TRUE(Started(r));
  struct Case {
    const char* name;
    std::string mode, line;
  } cases[] = {
      {"LAN address", "line", "http://192.168.0.1:9/#" + std::string(43, 'A')},
      {"port out of range", "line", "http://127.0.0.1:65536/#" + std::string(43, 'A')},
      // The page would stay where it is and take the editor's token for its own.
      {"the launcher's own address", "line",
       r.banner.url.substr(0, r.banner.url.find('#') + 1) + std::string(43, 'A')},
      {"line of 65,536 bytes", "long", ""},
      {"exits before printing", "early", ""},
      {"exits before printing, leaving a process on its output", "orphan", ""},
      {"exits before printing, leaving a process behind", "orphan-quiet", ""},
  };
  for (const Case& c : cases) {
    Mode(c.mode);
    Write(fake_ / "line", c.line + "\n");
    const auto start = std::chrono::steady_clock::now();
    Answer a = Login(r);
    // Refused for what it printed or did, not because the wait ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.body, RefusalBody("editor_start_failed")) << c.name;
    ExpectSecurityHeaders(a);
    // Terminated, reaped and its folder removed before the answer.
    EXPECT_FALSE(Alive(EditorPids().back())) << c.name;
    EXPECT_TRUE(fs::is_empty(tmp_)) << c.name;
  }
  EXPECT_EQ(EditorPids().size(), std::size(cases));
  // What the editor left running after it exited on its own is left alone, but the launcher
  // lets go of its output.
  ASSERT_EQ(Pids("strays").size(), 2u);
  for (pid_t stray : Pids("strays")) EXPECT_TRUE(Alive(stray)) << stray;
  const pid_t stray = Pids("strays").at(0);
  EXPECT_TRUE(Eventually([&] { return !HoldsOutputPipeOf(r.process->Pid(), stray); }));
  r.process->Signal(SIGTERM);
  EXPECT_EQ(r.process->Wait(), 0);
}

// Whatever the editor writes after its address is read away, so that it never blocks on a
// full pipe.
TEST_F(EditorTest, OutputAfterTheAddressIsReadAway) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Mode("flood");
  Running r = Start(kFakeLauncher);
  ASSERT_TRUE(Started(r));
  ASSERT_EQ(Login(r).status, 200);
  const bool flooded = Eventually([&] { return fs::exists(fake_ / "flooded"); }, 10s);
  EXPECT_TRUE(flooded);
  if (!flooded) {
    // Blocked on its write for good, it would hold the launcher's standard error open, and
    // the wait for the launcher's end with it.
    kill(EditorPids().back(), SIGKILL);
    r.process->Signal(SIGTERM);
  } else {
    Write(fake_ / "exit", "0");
  }
  EXPECT_EQ(r.process->Wait(), 0);
}

TEST_F(EditorTest, SilentEditorsAreEndedWhenTheWaitRunsOut) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Running r = Start(kQuickLauncher);  // 1 s to print the address
  ASSERT_TRUE(Started(r));
  ASSERT_TRUE(Started(r));
  // The second one has moved into the launcher's own process group.
  for (const char* mode : {"silent", "leave-silent"}) {
    Mode(mode);
    Answer a = Login(r);
    EXPECT_EQ(a.body, RefusalBody("editor_start_failed")) << mode;
    EXPECT_FALSE(Alive(EditorPids().back())) << mode;
    EXPECT_TRUE(fs::is_empty(tmp_)) << mode;
  }
  // Nothing of them holds the launcher: a new launch is admitted.
  Mode("silent");
  EXPECT_NE(Login(r).body, RefusalBody("editor_running"));
  r.process->Signal(SIGTERM);
  EXPECT_EQ(r.process->Wait(), 0);
}

TEST_F(EditorTest, SilentEditorGetsTwentySeconds) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Running r = Start(kFakeLauncher);
  ASSERT_TRUE(Started(r));
  Mode("silent");
  const auto start = std::chrono::steady_clock::now();
  Client c("127.0.0.1", r.banner.port);
  c.Send(ApiRequest(r.banner, "/api/login", R"({"vin":")" + kVIN + "\"}"));
  Answer a = c.Receive(40s);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(a.body, RefusalBody("editor_start_failed"));
  // A new launch is admitted at once, and an editor that ends without a line is not waited
  // for.
  Mode("early");
  const auto early = std::chrono::steady_clock::now();
  EXPECT_EQ(Login(r).body, RefusalBody("editor_start_failed"));
  EXPECT_LT(std::chrono::steady_clock::now() - early, 10s);
  r.process->Signal(SIGTERM);
  EXPECT_EQ(r.process->Wait(), 0);
}

// The open-editor request's own time limit (shortened in this build) ends the wait for the
// address before the editor's 20 s do.
TEST_F(EditorTest, TheRequestLimitEndsTheLaunch) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Running r = Start(kShortRequestLauncher);
  ASSERT_TRUE(Started(r));
  Mode("silent");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Login(r).body, RefusalBody("editor_start_failed"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(Alive(EditorPids().back()));
  EXPECT_TRUE(fs::is_empty(tmp_));
  r.process->Signal(SIGTERM);
  EXPECT_EQ(r.process->Wait(), 0);
}

TEST_F(EditorTest, PageGoingAwayEndsTheLaunch) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Running r = Start(kFakeLauncher);
  ASSERT_TRUE(Started(r));
  Mode("silent");
  {
    Client c("127.0.0.1", r.banner.port);
    c.Send(ApiRequest(r.banner, "/api/login", R"({"vin":")" + kVIN + "\"}"));
    ASSERT_TRUE(Eventually([&] { return !EditorPids().empty(); }));
  }
  EXPECT_TRUE(Eventually([&] { return !Alive(EditorPids().at(0)) && fs::is_empty(tmp_); }));
  Mode("open");
  Answer a;
  EXPECT_TRUE(Eventually([&] {
    a = Login(r);
    return a.status == 200;
  })) << a.body;
  Write(fake_ / "exit", "0");
  EXPECT_EQ(r.process->Wait(), 0);
}

TEST_F(EditorTest, ConcurrentLaunchesAdmitExactlyOne) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Running r = Start(kFakeLauncher);
  ASSERT_TRUE(Started(r));
  std::vector<std::future<Answer>> answers;
  answers.reserve(8);
  for (int i = 0; i < 8; ++i) {
    answers.push_back(std::async(std::launch::async, [&] { return Login(r); }));
  }
  int opened = 0;
  for (auto& f : answers) {
    Answer a = f.get();
    if (a.status == 200) {
      ++opened;
    } else {
      EXPECT_EQ(a.body, RefusalBody("editor_running"));
    }
  }
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(EditorPids().size(), 1u);
  Write(fake_ / "exit", "0");
  EXPECT_EQ(r.process->Wait(), 0);
}

TEST_F(EditorTest, IncompatibleOrUnreachableServerRefusesBeforeAnyFolder) {
  std::string policy = Read(fs::path(VK7R_SOURCE_DIR) / "internal/release/policy.json");
  policy.replace(policy.find("\"api_protocol\": 1"), 17, "\"api_protocol\": 2");
  Write(base_ / "policy.json", policy);
  struct Case {
    const char* name;
    bool server;
    std::string error;
  } cases[] = {
      {"unreachable", false, "compatibility_unavailable"},
      {"incompatible", true, "incompatible_protocol"},
  };
  for (const Case& c : cases) {
    if (c.server) StartServer({"-policy", (base_ / "policy.json").string()});
    Running r = Start(kFakeLauncher);
    ASSERT_TRUE(Started(r));
    Answer a = Login(r);
    EXPECT_EQ(a.body, RefusalBody(c.error)) << c.name;
    EXPECT_TRUE(fs::is_empty(tmp_)) << c.name;
    EXPECT_TRUE(EditorPids().empty()) << c.name;
    r.process->Signal(SIGTERM);
    EXPECT_EQ(r.process->Wait(), 0);
  }
}

TEST_F(EditorTest, BundledEditorOpensAndItsButtonEndsBoth) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Running r = Start(kBundledLauncher, {"-backups", "/backups/x"});
  ASSERT_TRUE(Started(r));
  Answer a = Login(r);
  ASSERT_EQ(a.status, 200) << a.body;
  std::smatch m;
  static const std::regex kUrl(
      R"re(\{"url":"(http://(127\.0\.0\.1:([0-9]+))/#([A-Za-z0-9_-]{43}))"\}\n)re");
  ASSERT_TRUE(std::regex_match(a.body, m, kUrl)) << a.body;
  Banner editor{.url = m[1],
                .origin = "http://" + m[2].str(),
                .addr = m[2],
                .token = m[4],
                .port = std::stoi(m[3])};

  Answer page = Exchange(editor, Request("GET", "/", editor.addr));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Отключиться и завершить"), std::string::npos);
  ExpectSecurityHeaders(page);
  // Its API is guarded like the launcher's.
  EXPECT_EQ(Exchange(editor, Request("POST", "/api/session", editor.addr,
                                     "Content-Type: application/json\r\n", "{}"))
                .status,
            403);
  Answer session = Exchange(editor, ApiRequest(editor, "/api/session", "{}"));
  EXPECT_EQ(session.body, R"({"backups":"/backups/x","launcher_version":")" + Version() +
                              R"(","vin":"1HGBH41JXMN109186"})" + "\n");
  Answer quit = Exchange(editor, ApiRequest(editor, "/api/quit", "{}"));
  EXPECT_EQ(quit.body, "{\"stopped\":true}\n");
  EXPECT_EQ(r.process->Wait(), 0);
  EXPECT_EQ(r.process->Stderr(), "");
}

// The bundled editor on its own: what it does with a malformed session, and with a signal.
TEST(BundledEditorTest, RefusesAMalformedSessionAndEndsNonZeroOnASignal) {
  struct Case {
    const char* name;
    const char* session;  // nullptr: unset
    int signal;           // 0: none expected to be needed
    int want;
  } cases[] = {
      {"no session", nullptr, 0, 2},
      {"not compact", R"({"vin": "1HGBH41JXMN109186"})", 0, 2},
      {"VIN not normalised", R"({"vin":"1hgbh41jxmn109186"})", 0, 2},
      {"interrupt", R"({"vin":"1HGBH41JXMN109186"})", SIGINT, 128 + SIGINT},
      {"termination", R"({"vin":"1HGBH41JXMN109186"})", SIGTERM, 128 + SIGTERM},
  };
  setenv("VK7R_CONFIG_LAUNCHER_VERSION", Version().c_str(), 1);
  for (const Case& c : cases) {
    if (c.session != nullptr) {
      setenv("VK7R_CONFIG_SESSION", c.session, 1);
    } else {
      unsetenv("VK7R_CONFIG_SESSION");
    }
    auto editor = Process::Start(VK7R_EDITOR, {});
    if (c.signal != 0) {
      EXPECT_TRUE(std::regex_match(editor->FirstLine(),
                                   std::regex("http://127\\.0\\.0\\.1:[0-9]+/#[A-Za-z0-9_-]{43}")))
          << c.name;
      editor->Signal(c.signal);
    }
    EXPECT_EQ(editor->Wait(), c.want) << c.name;
    EXPECT_EQ(editor->Stderr().empty(), c.signal != 0) << c.name << ": " << editor->Stderr();
  }
  unsetenv("VK7R_CONFIG_SESSION");
  unsetenv("VK7R_CONFIG_LAUNCHER_VERSION");
}

}  // namespace
}  // namespace e2e
