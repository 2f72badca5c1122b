// Opening the editor end to end: the launcher built for the stand-in configuration server, with
// the fake editor of fake_editor.sh (or the bundled one) built in. Each test gives the launcher
// its own temporary folder and checks that nothing of a launch is left there, and that no
// editor it started is still running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "expect.h"
#include "harness.h"

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::string kFakeLauncher = VK7R_FAKE_LAUNCHER;
const std::string kQuickLauncher = VK7R_QUICK_LAUNCHER;
const std::string kHoldLauncher = VK7R_HOLD_LAUNCHER;
const std::string kBundledLauncher = VK7R_BUNDLED_LAUNCHER;
const std::string kFakeAddress = "http://127.0.0.1:9/#AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kVIN = "1HGBH41JXMN109186";

std::string Read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

// Alive and not a zombie waiting for whoever adopted it.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, name, state;
  return static_cast<bool>(stat >> id >> name >> state) && state != "Z";
}

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 3s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string RefusalBody(const std::string& error) {
  return R"({"error":")" + error +
         R"(","result":{"url":""}})"
         "\n";
}

class EditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = fs::temp_directory_path() / "vk7r-e2e-editor-XXXXXX";
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    base_ = base;
    tmp_ = base_ / "tmp";
    fake_ = base_ / "fake";
    fs::create_directories(tmp_);
    fs::create_directories(fake_);
    // The launcher and the editor inherit these.
    setenv("TMPDIR", tmp_.c_str(), 1);
    setenv("VK7R_FAKE_DIR", fake_.c_str(), 1);
  }

  void TearDown() override {
    // What an editor left behind on purpose is the test's to end: the launcher leaves alone
    // what an editor started.
    for (pid_t pid : Pids("strays")) kill(pid, SIGKILL);
    for (const auto& entry : fs::directory_iterator(tmp_)) {
      ADD_FAILURE() << "left behind: " << entry.path();
    }
    for (pid_t pid : EditorPids()) {
      EXPECT_TRUE(Eventually([&] { return !Alive(pid); })) << "editor " << pid << " still runs";
      kill(pid, SIGKILL);
    }
    unsetenv("TMPDIR");
    unsetenv("VK7R_FAKE_DIR");
    if (!HasFailure()) fs::remove_all(base_);
  }

  void StartServer(const std::vector<std::string>& extra = {}) {
    server_ = ConfigServer::Start(extra);
    ASSERT_TRUE(server_);
  }

  // Checked with ASSERT_TRUE(Started(r)) by the caller.
  Running Start(const std::string& program, const std::vector<std::string>& args = {}) {
    return StartLauncher(program, args);
  }

  std::vector<pid_t> Pids(const char* list) {
    std::vector<pid_t> pids;
    std::ifstream in(fake_ / list);
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  }
  std::vector<pid_t> EditorPids() { return Pids("pids"); }

  Answer Login(const Running& r, const std::string& vin = kVIN) {
    return Exchange(r.banner, ApiRequest(r.banner, "/api/login", R"({"vin":")" + vin + "\"}"));
  }

  void Mode(const std::string& mode) { Write(fake_ / "mode", mode); }

  fs::path base_, tmp_, fake_;
  std::unique_ptr<ConfigServer> server_;
};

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
  const fs::path folder = folders[0];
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
  struct Case {
    const char* name;
    std::string mode, line;
  } cases[] = {
      {"LAN address", "line", "http://192.168.0.1:9/#" + std::string(43, 'A')},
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

TEST_F(EditorTest, SilentEditorsAreEndedWhenTheWaitRunsOut) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Running r = Start(kQuickLauncher);  // 1 s to print the address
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

TEST_F(EditorTest, InterruptEndsLauncherAndEditor) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // While the editor is open, and while the launch still waits for its address, also when
  // the editor has left its process group or left a process holding its output; SIGHUP is
  // the terminal closing.
  const std::pair<std::string, int> cases[] = {
      {"open", SIGINT},  {"silent", SIGINT},        {"open", SIGHUP},         {"open", SIGTERM},
      {"leave", SIGINT}, {"leave-silent", SIGTERM}, {"stray-silent", SIGINT},
  };
  for (const auto& [mode, signo] : cases) {
    Mode(mode);
    Running r = Start(kFakeLauncher);
    ASSERT_TRUE(Started(r));
    std::future<Answer> login = std::async(std::launch::async, [&] { return Login(r); });
    ASSERT_TRUE(Eventually([&] { return !EditorPids().empty(); })) << mode;
    if (mode == "open" || mode == "leave") {
      EXPECT_EQ(login.get().status, 200) << mode;
    }
    if (mode == "stray-silent") {
      ASSERT_TRUE(Eventually([&] { return !Pids("strays").empty(); }));
    }
    r.process->Signal(signo);
    EXPECT_EQ(r.process->Wait(5s), 0) << mode;
    EXPECT_EQ(r.process->Stderr(), "") << mode;
    EXPECT_FALSE(Alive(EditorPids().at(0))) << mode;
    EXPECT_TRUE(fs::is_empty(tmp_)) << mode;
    if (login.valid()) login.wait();
    fs::remove(fake_ / "pids");
  }
}

TEST_F(EditorTest, SignalWhileTheEditorIsBeingStarted) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // The launcher holds each launch between writing the editor and starting it; the signal
  // lands there, when its folder exists but no editor has been recorded yet.
  for (int signo : {SIGINT, SIGHUP}) {
    Mode("open");
    Running r = Start(kHoldLauncher);
    ASSERT_TRUE(Started(r));
    std::future<Answer> login = std::async(std::launch::async, [&] { return Login(r); });
    ASSERT_TRUE(Eventually([&] { return !fs::is_empty(tmp_); })) << signo;
    r.process->Signal(signo);
    EXPECT_EQ(r.process->Wait(10s), 0) << signo;
    EXPECT_TRUE(fs::is_empty(tmp_)) << signo;
    for (pid_t pid : EditorPids()) EXPECT_FALSE(Alive(pid)) << signo;
    login.wait();
  }
}

// A pseudo-terminal whose other side the test holds.
class Terminal {
 public:
  Terminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
      path_ = ptsname(master_);
    }
  }
  ~Terminal() {
    if (master_ >= 0) close(master_);
  }
  const std::string& Path() const { return path_; }

 private:
  int master_ = -1;
  std::string path_;
};

TEST_F(EditorTest, ConditionsInheritedFromWhoeverStartedTheLauncher) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Each launcher is started through a shell that sets the condition and then runs it ("$0").
  // (The shell itself cannot pass on an ignored SIGCHLD; perl does.)
  auto start = [&](const std::string& program, const std::string& script,
                   std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"-c", script, program};
    args.insert(args.end(), more.begin(), more.end());
    return Start("/bin/sh", args);
  };

  {
    SCOPED_TRACE("a file size limit below the editor's size");
    Running r = start(kFakeLauncher, "ulimit -f 1 && exec \"$0\"");
    Answer a = Login(r);
    EXPECT_EQ(a.body, RefusalBody("File too large"));
    EXPECT_TRUE(fs::is_empty(tmp_));
    EXPECT_EQ(Login(r).body, RefusalBody("File too large")) << "still serving";
    r.process->Signal(SIGTERM);
    EXPECT_EQ(r.process->Wait(), 0);
  }
  {
    SCOPED_TRACE("child exits ignored");
    Mode("open");
    Running r =
        start(kFakeLauncher, R"(exec perl -e '$SIG{CHLD} = "IGNORE"; exec @ARGV or die' "$0")");
    EXPECT_EQ(Login(r).status, 200);
    Write(fake_ / "exit", "0");
    EXPECT_EQ(r.process->Wait(), 0);
    fs::remove(fake_ / "exit");
  }
  {
    SCOPED_TRACE("a terminal that stops background writers");
    // The launcher leads a session whose controlling terminal is its standard error, with
    // "tostop" set; the editor, in a process group of its own, writes there first.
    Terminal tty;
    ASSERT_FALSE(tty.Path().empty());
    Mode("chatty");
    Running r = start(kFakeLauncher,
                      "exec setsid /bin/sh -c 'exec 2<>\"$1\" && stty tostop <&2 && exec \"$0\"' "
                      "\"$0\" \"$1\"",
                      {tty.Path()});
    EXPECT_EQ(Login(r).status, 200);
    r.process->Signal(SIGTERM);
    EXPECT_EQ(r.process->Wait(), 0);
  }
  // The signals it captures arrive blocked; each must still end it and the editor.
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE("interrupt, termination and hang-up blocked; sent: " + std::to_string(signo));
    Mode("open");
    Running r = start(kFakeLauncher,
                      R"(exec perl -e 'use POSIX; my $s = POSIX::SigSet->new(SIGINT, SIGTERM,
                         SIGHUP); sigprocmask(SIG_BLOCK, $s) or die; exec @ARGV or die' "$0")");
    EXPECT_EQ(Login(r).status, 200);
    r.process->Signal(signo);
    EXPECT_EQ(r.process->Wait(5s), 0);
    EXPECT_FALSE(Alive(EditorPids().back()));
    EXPECT_TRUE(fs::is_empty(tmp_));
  }
}

TEST_F(EditorTest, LaunchThatCannotMakeItsTasksLeavesNothingBehind) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the launcher as a user of its own";
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // A user id nobody else has, so that the process limit counts only this launcher's threads
  // and its editor. Somewhere in the range of limits, a launch runs out of them: before, while
  // or after starting the editor.
  const uid_t user = 40000 + static_cast<uid_t>(getpid() % 20000);
  for (const fs::path& p : {base_, tmp_, fake_}) ASSERT_EQ(chown(p.c_str(), user, user), 0);
  Mode("address");
  chown((fake_ / "mode").c_str(), user, user);
  bool opened = false, refused = false;
  for (int limit = 2; limit <= 12; ++limit) {
    SCOPED_TRACE("process limit " + std::to_string(limit));
    const std::string id = std::to_string(user);
    Running r = StartLauncher("/usr/bin/setpriv",
                              {"--reuid=" + id, "--regid=" + id, "--clear-groups", "prlimit",
                               "--nproc=" + std::to_string(limit), kFakeLauncher});
    // Serving, and with a thread for the open-editor route, which the next request reuses:
    // a VIN refused before anything is started.
    if (r.banner.port == 0 || Login(r, "x").status != 400) {
      r.process->Signal(SIGKILL);
      r.process->Wait();
      continue;  // too few to serve at all
    }
    Answer a = Login(r);
    ASSERT_NE(a.status, 0) << "no answer";
    if (a.status == 200) {
      opened = true;
      // Supervised: its end, from outside, lets the page open it again.
      kill(EditorPids().back(), SIGKILL);
      EXPECT_TRUE(Eventually([&] { return fs::is_empty(tmp_); }));
      EXPECT_TRUE(Eventually([&] { return Login(r).body != RefusalBody("editor_running"); }));
    } else {
      refused = true;
      // Nothing of the launch is left, and the launcher is as it was.
      for (pid_t pid : EditorPids()) EXPECT_FALSE(Alive(pid)) << pid;
      EXPECT_TRUE(fs::is_empty(tmp_));
      EXPECT_NE(Login(r).body, RefusalBody("editor_running"));
    }
    r.process->Signal(SIGTERM);
    EXPECT_EQ(r.process->Wait(5s), 0);
    EXPECT_EQ(r.process->Stderr(), "");
    for (pid_t pid : EditorPids()) EXPECT_TRUE(Eventually([&] { return !Alive(pid); })) << pid;
    EXPECT_TRUE(fs::is_empty(tmp_));
    fs::remove(fake_ / "pids");
  }
  EXPECT_TRUE(opened) << "no limit was high enough to open the editor";
  EXPECT_TRUE(refused) << "no limit was low enough to refuse the launch";
}

TEST_F(EditorTest, InterruptWaitsForALargeFolderToGo) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Mode("many");
  Running r = Start(kFakeLauncher);
  ASSERT_TRUE(Started(r));
  EXPECT_EQ(Login(r).status, 200);
  ASSERT_TRUE(Eventually([&] { return fs::exists(fake_ / "ready"); }, 120s));
  const fs::path folder = fs::directory_iterator(tmp_)->path();
  r.process->Signal(SIGINT);
  // The program goes first, while the rest is still there.
  ASSERT_TRUE(Eventually([&] { return !fs::exists(folder / "editor.exe"); }));
  std::error_code ec;
  EXPECT_FALSE(fs::is_empty(folder, ec)) << ec.message();
  EXPECT_EQ(r.process->Wait(120s), 0);
  EXPECT_EQ(r.process->Stderr(), "");
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(EditorTest, AFolderSwappedForALinkIsNeverFollowed) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  fs::create_directory(fake_ / "victim");
  std::ofstream(fake_ / "victim" / "editor.exe") << "not the editor's";
  Mode("swap");
  Running r = Start(kFakeLauncher);
  ASSERT_TRUE(Started(r));
  EXPECT_EQ(Login(r).status, 200);
  // The editor's exit makes the launcher remove what now stands in its folder's place: the
  // link alone, nothing it points to. What the editor moved aside is the test's to remove.
  const auto only_moved_left = [&] {
    for (const auto& entry : fs::directory_iterator(tmp_)) {
      if (!entry.path().string().ends_with(".moved")) return false;
    }
    return true;
  };
  ASSERT_TRUE(Eventually(only_moved_left));
  EXPECT_TRUE(fs::exists(fake_ / "victim" / "editor.exe"));
  for (const auto& entry : fs::directory_iterator(tmp_)) fs::remove_all(entry.path());
  r.process->Signal(SIGTERM);
  EXPECT_EQ(r.process->Wait(), 0);
}

TEST_F(EditorTest, ConcurrentLaunchesAdmitExactlyOne) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Running r = Start(kFakeLauncher);
  ASSERT_TRUE(Started(r));
  std::vector<std::future<Answer>> answers;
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
