// The launcher under conditions left by whoever started it, and the terminal it shares with
// the editor.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "editor_fixture.h"
#include "expect.h"

namespace e2e {
namespace {

const std::string kStartWith = VK7R_START_WITH;

// A pseudo-terminal whose other side the test holds, as the technician's terminal would be.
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

  // The modes and the foreground process group of the terminal's own side.
  termios Modes() const {
    termios modes{};
    tcgetattr(master_, &modes);
    return modes;
  }
  pid_t ForegroundGroup() const {
    pid_t group = -1;
    ioctl(master_, TIOCGPGRP, &group);
    return group;
  }
  // As if typed on its keyboard.
  void Type(const std::string& keys) const {
    [[maybe_unused]] ssize_t n = write(master_, keys.data(), keys.size());
  }

 private:
  int master_ = -1;
  std::string path_;
};

std::string Signals(std::initializer_list<int> signals) {
  std::string list;
  for (int signo : signals) list += (list.empty() ? "" : ",") + std::to_string(signo);
  return list;
}

TEST_F(EditorTest, ConditionsInheritedFromWhoeverStartedTheLauncher) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Terminal tty;
  ASSERT_FALSE(tty.Path().empty());
  const std::string captured = Signals({SIGINT, SIGTERM, SIGHUP, SIGQUIT});
  struct Case {
    std::string name;
    std::vector<std::string> conditions;
    std::string mode;
    std::string refusal;  // what each launch is refused with; empty: the editor opens
    int end;              // the signal that ends the launcher; 0: the editor exits with 0
  } cases[] = {
      {"a file size limit below the editor's size",
       {"file-size=1024"},
       "open",
       "File too large",
       SIGTERM},
      {"child exits ignored", {"ignore=" + Signals({SIGCHLD})}, "open", "", 0},
      // The launcher leads a session whose controlling terminal is its standard error, with
      // "tostop" set; the editor, in a process group of its own, writes there first.
      {"a terminal that stops background writers",
       {"terminal=" + tty.Path(), "terminal-stderr", "tostop"},
       "chatty",
       "",
       SIGTERM},
      // The signals it captures may arrive blocked, or ignored as a shell leaves them for a
      // job it runs in the background; each must still end it and the editor.
      {"captured signals blocked; sent: interrupt", {"block=" + captured}, "open", "", SIGINT},
      {"captured signals blocked; sent: termination", {"block=" + captured}, "open", "", SIGTERM},
      {"captured signals blocked; sent: hang-up", {"block=" + captured}, "open", "", SIGHUP},
      {"captured signals blocked; sent: quit", {"block=" + captured}, "open", "", SIGQUIT},
      {"interrupt and quit ignored; sent: interrupt",
       {"ignore=" + Signals({SIGINT, SIGQUIT})},
       "open",
       "",
       SIGINT},
      {"interrupt and quit ignored; sent: quit",
       {"ignore=" + Signals({SIGINT, SIGQUIT})},
       "open",
       "",
       SIGQUIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mode(c.mode);
    std::vector<std::string> args = c.conditions;
    args.insert(args.end(), {"--", kFakeLauncher});
    Running r = Start(kStartWith, args);
    ASSERT_TRUE(Started(r));
    if (c.refusal.empty()) {
      EXPECT_EQ(Login(r).status, 200);
    } else {
      EXPECT_EQ(Login(r).body, RefusalBody(c.refusal));
      EXPECT_TRUE(fs::is_empty(tmp_));
      EXPECT_EQ(Login(r).body, RefusalBody(c.refusal)) << "still serving";
    }
    if (c.end == 0) {
      Write(fake_ / "exit", "0");
    } else {
      r.process->Signal(c.end);
    }
    // An editor left running would hold the launcher's standard error open, and the wait for
    // the launcher's end with it: it is ended here, after the verdict.
    for (pid_t pid : EditorPids()) {
      EXPECT_TRUE(Eventually([&] { return !Alive(pid); }, 5s)) << pid;
      kill(pid, SIGKILL);
    }
    EXPECT_EQ(r.process->Wait(5s), 0);
    EXPECT_TRUE(fs::is_empty(tmp_));
    fs::remove(fake_ / "exit");
    fs::remove(fake_ / "pids");
  }
}

// Whatever the editor did to the terminal it shares with the launcher, the launcher puts it
// back once the editor has ended: Ctrl+C reaches the launcher again, and the technician gets
// the echo back.
TEST_F(EditorTest, TheTerminalIsLeftAsTheLauncherFoundIt) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  struct Case {
    const char* name;
    const char* mode;  // each ends with status 1, which leaves the launcher serving
  } cases[] = {
      {"signal keys and echo turned off", "terminal-modes"},
      {"the foreground taken", "terminal-foreground"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal tty;
    ASSERT_FALSE(tty.Path().empty());
    Mode(c.mode);
    Running r = Start(kStartWith, {"terminal=" + tty.Path(), "--", kFakeLauncher});
    ASSERT_TRUE(Started(r));
    const termios found = tty.Modes();
    ASSERT_EQ(tty.ForegroundGroup(), r.process->Pid());
    ASSERT_EQ(Login(r).status, 200);
    const pid_t editor = EditorPids().back();
    // Its folder goes after the terminal has been put back.
    ASSERT_TRUE(Eventually([&] { return !Alive(editor) && fs::is_empty(tmp_); }));
    const termios now = tty.Modes();
    EXPECT_EQ(now.c_lflag, found.c_lflag);
    EXPECT_EQ(now.c_iflag, found.c_iflag);
    EXPECT_EQ(tty.ForegroundGroup(), r.process->Pid());
    tty.Type("\x03");
    EXPECT_EQ(r.process->Wait(5s), 0);
    fs::remove(fake_ / "pids");
  }
}

}  // namespace
}  // namespace e2e
