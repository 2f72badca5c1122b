#include "platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "platform/test_support.h"

namespace platform {
namespace {

using platform::testing::ReadAll;

StartedProcess Shell(const std::string& script, std::vector<std::string> env = {"A=1"}) {
  auto [started, err] =
      StartProcess({.program = "/bin/sh", .args = {"-c", script, "name"}, .env = std::move(env)});
  EXPECT_FALSE(err) << err.Text();
  return std::move(started);
}

TEST(ProcessTest, ExactEnvironmentInOrder) {
  auto [p, err] =
      StartProcess({.program = "/usr/bin/env", .args = {}, .env = {"Z=last?", "b=x=y", "A=1"}});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadAll(*p.output), "Z=last?\nb=x=y\nA=1\n");
  EXPECT_EQ(p.process->Wait().value, 0);
}

TEST(ProcessTest, ArgumentsStreamsAndStatus) {
  // The arguments as given, our working folder, an empty standard input, and no open
  // descriptor beyond the three standard ones (the listing itself opens one more). Our own
  // standard input holds text, and one of our descriptors would be inherited, so that neither
  // reaches the program by chance.
  const std::string ours = ::testing::TempDir() + "process_test_stdin";
  std::ofstream(ours) << "our input\n";
  const int saved_stdin = dup(0);
  const int input = open(ours.c_str(), O_RDONLY);
  dup2(input, 0);
  close(input);
  const int inheritable = open("/dev/null", O_RDONLY);
  StartedProcess p = Shell(R"(printf '%s|' "$0" "$@"; pwd; cat; ls /proc/self/fd | wc -l; exit 7)");
  dup2(saved_stdin, 0);
  close(saved_stdin);
  close(inheritable);
  std::filesystem::remove(ours);
  EXPECT_EQ(ReadAll(*p.output), "name|" + std::filesystem::current_path().string() + "\n4\n");
  auto [status, err] = p.process->Wait();
  EXPECT_FALSE(err);
  EXPECT_EQ(status, 7);
  EXPECT_FALSE(p.process->Kill()) << "killing a reaped process does nothing";
}

TEST(ProcessTest, KillEndsTheWholeGroup) {
  StartedProcess p = Shell("sleep 60 & echo $!; wait");
  std::string line;
  char c;
  while (p.output->Read({&c, 1}).value == 1 && c != '\n') line += c;
  const pid_t grandchild = std::stoi(line);
  EXPECT_FALSE(p.process->Kill());
  EXPECT_EQ(p.process->Wait().value, 128 + SIGKILL);
  // The grandchild held the pipe too: the output ends only once it is gone as well.
  EXPECT_EQ(ReadAll(*p.output), "");
  // Gone, or a zombie waiting for whoever adopted it.
  auto alive = [&] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, name, state;
    return stat >> pid >> name >> state && state != "Z";
  };
  for (int i = 0; i < 100 && alive(); ++i) usleep(10'000);
  EXPECT_FALSE(alive());
}

// Reads one line of the process's output (a process id the script printed).
pid_t ReadPid(OutputPipe& out) {
  std::string line;
  char c;
  while (out.Read({&c, 1}).value == 1 && c != '\n') line += c;
  return std::stoi(line);
}

TEST(ProcessTest, KillReachesAProcessThatLeftItsGroup) {
  // It moves into our own process group, where a signal to its group no longer finds it.
  StartedProcess p = Shell(
      R"(exec perl -e 'use POSIX; setpgid(0, getpgrp(getppid())) or die; $| = 1;
         print "$$\n"; exec "sleep", "60"')");
  const pid_t pid = ReadPid(*p.output);
  ASSERT_EQ(getpgid(pid), getpgrp());
  EXPECT_FALSE(p.process->Kill());
  auto wait = std::async(std::launch::async, [&] { return p.process->Wait(); });
  if (wait.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    kill(pid, SIGKILL);
    FAIL() << "the process outlived Kill";
  }
  EXPECT_EQ(wait.get().value, 128 + SIGKILL);
}

TEST(ProcessTest, StopWaitingLetsGoOfAPipeThatAnotherProcessHolds) {
  // The process ends at once; what it started holds the pipe for minutes.
  StartedProcess p = Shell("sleep 300 & echo $!; echo last; exit 0");
  const pid_t grandchild = ReadPid(*p.output);
  EXPECT_EQ(p.process->Wait().value, 0);
  char buffer[64];
  auto read = std::async(std::launch::async, [&] {
    std::string text;
    for (;;) {
      auto [n, err] = p.output->Read(buffer);
      if (err || n == 0) return text;
      text.append(buffer, n);
      // The line already in the pipe is read while the reader still waits for more.
      if (text == "last\n") p.output->StopWaiting();
    }
  });
  const bool done = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  kill(grandchild, SIGKILL);
  ASSERT_TRUE(done) << "the read still waits";
  EXPECT_EQ(read.get(), "last\n");
  // Once stopped, an empty pipe reads as its end at once.
  EXPECT_EQ(p.output->Read(buffer).value, 0u);
}

TEST(ProcessTest, KillAfterAnEndOfItsOwnLeavesWhatItStarted) {
  // It ends on its own, leaving a process in its group; Kill comes after that, before Wait.
  StartedProcess p = Shell("echo $$; sleep 60 & echo $!; exit 0");
  const pid_t pid = ReadPid(*p.output);
  const pid_t left = ReadPid(*p.output);
  auto zombie = [&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, name, state;
    return stat >> id >> name >> state && state == "Z";
  };
  for (int i = 0; i < 500 && !zombie(); ++i) usleep(10'000);
  ASSERT_TRUE(zombie());
  EXPECT_FALSE(p.process->Kill());
  EXPECT_EQ(p.process->Wait().value, 0);
  // A signal sent to it would have ended it by now.
  usleep(200'000);
  std::ifstream stat("/proc/" + std::to_string(left) + "/stat");
  std::string id, name, state;
  const bool left_alive = stat >> id >> name >> state && state != "Z";
  kill(left, SIGKILL);
  EXPECT_TRUE(left_alive) << "what it left running was ended with it";
}

TEST(ProcessTest, AProcessNobodyWaitedForIsEndedAndReaped) {
  StartedProcess p = Shell("echo $$; exec sleep 60");
  const pid_t pid = ReadPid(*p.output);
  p.process.reset();
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)))
      << "still there, running or a zombie";
  kill(pid, SIGKILL);
}

TEST(ProcessTest, StartFailureIsTheSystemError) {
  const auto open_fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  const auto before = open_fds();
  auto [started, err] = StartProcess({.program = "/nonexistent/editor.exe", .args = {}, .env = {}});
  EXPECT_TRUE(err.Is(std::errc::no_such_file_or_directory)) << err.Text();
  EXPECT_EQ(started.process, nullptr);
  EXPECT_EQ(open_fds(), before) << "the pipe or the event stays open";
}

// The started program's own process id, found among our children by its name.
pid_t ChildNamed(const std::string& name) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream status(entry.path() / "status");
      std::string line, found_name;
      pid_t ppid = -1;
      while (std::getline(status, line)) {
        if (line.starts_with("Name:\t")) found_name = line.substr(6);
        if (line.starts_with("PPid:\t")) ppid = std::stoi(line.substr(6));
      }
      if (ppid == getpid() && found_name == name) {
        return std::stoi(entry.path().filename().string());
      }
    }
    usleep(10'000);
  }
  return -1;
}

// A field of /proc/PID/status that holds a signal set, as a number: bit n - 1 for signal n.
std::uint64_t SignalField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":\t"))
      return std::stoull(line.substr(field.size() + 2), nullptr, 16);
  }
  return ~std::uint64_t{0};
}

TEST(ProcessTest, TheProgramStartsWithFreshSignalsWhateverOursAre) {
  // Every signal we may ignore, ignored, and every signal blocked, as whoever started the
  // launcher may have left them (nohup, a service manager, a shell script's trap '' ...).
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  std::vector<std::pair<int, struct sigaction>> changed;
  for (int signo = 1; signo <= SIGRTMAX; ++signo) {
    struct sigaction old {};
    if (sigaction(signo, &ignore, &old) == 0) changed.emplace_back(signo, old);
  }
  sigset_t all, old_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old_mask);
  auto [p, err] = StartProcess({.program = "/bin/sleep", .args = {"30"}, .env = {}});
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  for (const auto& [signo, old] : changed) sigaction(signo, &old, nullptr);
  ASSERT_FALSE(err) << err.Text();

  const pid_t pid = ChildNamed("sleep");
  ASSERT_GT(pid, 0);
  const std::uint64_t ignored = SignalField(pid, "SigIgn"), blocked = SignalField(pid, "SigBlk");
  EXPECT_FALSE(p.process->Kill());
  EXPECT_EQ(p.process->Wait().value, 128 + SIGKILL);
  // Only SIGTTOU stays ignored, for an editor that writes to our terminal from the background.
  const std::uint64_t want_ignored = std::uint64_t{1} << (SIGTTOU - 1);
  for (int signo = 1; signo <= SIGRTMAX; ++signo) {
    // Those between the classic signals and SIGRTMIN are the C library's own; it alone sets
    // them, in every program it starts.
    if (signo > 31 && signo < SIGRTMIN) continue;
    const std::uint64_t bit = std::uint64_t{1} << (signo - 1);
    EXPECT_EQ(ignored & bit, want_ignored & bit) << "ignored: signal " << signo;
    EXPECT_EQ(blocked & bit, 0u) << "blocked: signal " << signo;
  }
}

TEST(EnvironmentTest, OurEntriesInOrder) {
  setenv("VK7R_PROCESS_TEST", "a=b", 1);
  std::vector<std::string> env = Environment();
  unsetenv("VK7R_PROCESS_TEST");
  EXPECT_NE(std::find(env.begin(), env.end(), "VK7R_PROCESS_TEST=a=b"), env.end());
}

}  // namespace
}  // namespace platform
