// The end of an editor and of the launcher: signals, whatever stage the launch is at, and the
// removal of the editor's folder.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "editor_fixture.h"
#include "expect.h"

namespace e2e {
namespace {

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

// Every other signal whose default would end the launcher ends it in order instead, editor
// and folder first; one that only reports a failed write is ignored.
TEST_F(EditorTest, NoSignalLeavesTheEditorUnwatched) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  struct Case {
    const char* name;
    int signo;
    bool ends;
  } cases[] = {
      {"quit (Ctrl+\\)", SIGQUIT, true},
      {"user 1", SIGUSR1, true},
      {"user 2", SIGUSR2, true},
      {"alarm", SIGALRM, true},
      {"virtual timer", SIGVTALRM, true},
      {"profiling timer", SIGPROF, true},
      {"pollable event", SIGPOLL, true},
      {"CPU time limit", SIGXCPU, true},
      {"power failure", SIGPWR, true},
      {"first real-time signal", SIGRTMIN, true},
      {"last real-time signal", SIGRTMAX, true},
      {"segmentation fault, sent", SIGSEGV, true},
      {"abort, sent", SIGABRT, true},
      {"bad system call, sent", SIGSYS, true},
      {"broken pipe", SIGPIPE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mode("open");
    Running r = Start(kFakeLauncher);
    ASSERT_TRUE(Started(r));
    ASSERT_EQ(Login(r).status, 200);
    const pid_t editor = EditorPids().back();
    r.process->Signal(c.signo);
    if (!c.ends) {
      // Still serving, with the editor open; a termination request then ends both.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(Login(r).body, RefusalBody("editor_running"));
      r.process->Signal(SIGTERM);
    }
    // An editor left running would hold the launcher's standard error open, and the wait for
    // the launcher's end with it: it is ended here, after the verdict.
    EXPECT_TRUE(Eventually([&] { return !Alive(editor) && fs::is_empty(tmp_); }, 5s));
    kill(editor, SIGKILL);
    EXPECT_EQ(r.process->Wait(5s), 0);
    EXPECT_EQ(r.process->Stderr(), "");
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

TEST_F(EditorTest, LaunchThatCannotMakeItsTasksLeavesNothingBehind) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the launcher as a user of its own";
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // A user id nobody else has, so that the process limit counts only this launcher's threads
  // and its editor. Somewhere in the range of limits, a launch runs out of them: before, while
  // or after starting the editor.
  const uid_t user = 40000 + static_cast<uid_t>(getpid() % 20000);
  for (const fs::path& p : {base_, tmp_, fake_}) ASSERT_EQ(chown(p.c_str(), user, user), 0);
  Mode("address");
  ASSERT_EQ(chown((fake_ / "mode").c_str(), user, user), 0);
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

TEST_F(EditorTest, ASmallStackLimitStillRemovesTheFolder) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Mode("folders");
  Running r = Start("/bin/sh", {"-c", "ulimit -s 32 && exec \"$0\"", kFakeLauncher});
  ASSERT_TRUE(Started(r));
  EXPECT_EQ(Login(r).status, 200);
  EXPECT_TRUE(Eventually([&] { return fs::is_empty(tmp_); }, 10s));
  r.process->Signal(SIGTERM);
  EXPECT_EQ(r.process->Wait(), 0) << r.process->Stderr();
}

// Any local process can fill the launcher's descriptor table with idle connections, as far as
// the accept loop lets it; when the editor ends then, its folder still goes.
TEST_F(EditorTest, AFullDescriptorTableStillRemovesTheFolder) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks need free descriptors (UBSan tries whether memory can be read
  // by writing it to a pipe), so a launcher built with them dies of a full table by itself.
  GTEST_SKIP() << "a launcher built with the sanitizers needs descriptors of its own";
#endif
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Mode("open");
  constexpr int kLimit = 64;
  Running r = Start(
      "/bin/sh", {"-c", "ulimit -n " + std::to_string(kLimit) + " && exec \"$0\"", kFakeLauncher});
  ASSERT_TRUE(Started(r));
  ASSERT_EQ(Login(r).status, 200);
  const fs::path fds = "/proc/" + std::to_string(r.process->Pid()) + "/fd";
  const auto open_fds = [&] {
    std::error_code ec;
    return std::distance(fs::directory_iterator(fds, ec), fs::directory_iterator());
  };
  std::vector<std::unique_ptr<Client>> idle;
  idle.reserve(std::size_t{2} * kLimit);
  for (int i = 0; i < 2 * kLimit; ++i)
    idle.push_back(std::make_unique<Client>("127.0.0.1", r.banner.port));
  // As full as the launcher lets it be: the count no longer grows.
  for (auto last = open_fds();;) {
    std::this_thread::sleep_for(500ms);
    const auto now = open_fds();
    if (now == last) break;
    last = now;
  }
  // The accept loop stops short of the last 17 descriptors; the rest of the table is taken.
  ASSERT_GE(open_fds(), kLimit - 24);
  Write(fake_ / "exit", "1");
  EXPECT_TRUE(Eventually([&] { return fs::is_empty(tmp_); }, 10s)) << "the folder stays";
  idle.clear();
  r.process->Signal(SIGTERM);
  EXPECT_EQ(r.process->Wait(), 0) << r.process->Stderr();
}

}  // namespace
}  // namespace e2e
