// Processes on Linux: posix_spawn into a process group of its own, with the output pipe read
// beside an eventfd that lets a reader go.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/posix.h"
#include "platform/process.h"

extern char** environ;

namespace platform {
namespace {

using posix::Descriptor;
using posix::SystemError;

class PosixProcess final : public Process {
 public:
  explicit PosixProcess(pid_t pid) : pid_(pid) {}

  // A process nobody waited for (only on a path that already failed) is still not left as a
  // zombie.
  ~PosixProcess() override {
    if (!reaped_) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

  Error Kill() override {
    // Until it is reaped the id still names our child (and its group), so the signal cannot
    // reach a stranger that took a recycled id; after that there is nothing left to end.
    std::lock_guard lock(mu_);
    if (reaped_) return {};
    // The process itself, wherever it moved: it may have left its group or made a session of
    // its own. Its group follows in Wait, once it is known that the process did not end on
    // its own first: it may be exiting already, and then what it left running stays.
    kill_requested_ = true;
    if (kill(pid_, SIGKILL) != 0 && errno != ESRCH) return SystemError();
    return {};
  }

  Result<int> Wait() override {
    // Wait without reaping, so that Kill on another thread never races the reaping.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return {-1, SystemError()};
    }
    std::lock_guard lock(mu_);
    // The unreaped process still holds its id as a group id, so this reaches its own group.
    if (kill_requested_ && info.si_code != CLD_EXITED) kill(-pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return {-1, SystemError()};
    }
    reaped_ = true;
    if (WIFEXITED(status)) return {WEXITSTATUS(status), {}};
    return {128 + WTERMSIG(status), {}};
  }

 private:
  const pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;          // guarded by mu_
  bool kill_requested_ = false;  // guarded by mu_
};

// Our end of the pipe is non-blocking; a read waits in poll, together with an event that
// StopWaiting sets for good, so that a reader can be let go while a grandchild of the process
// still holds the writing end.
class PosixOutputPipe final : public OutputPipe {
 public:
  PosixOutputPipe(int fd, int stop) : fd_(fd), stop_(stop) {}

  Result<std::size_t> Read(std::span<char> buffer) override {
    for (;;) {
      ssize_t n = read(fd_.get(), buffer.data(), buffer.size());
      if (n >= 0) return {static_cast<std::size_t>(n), {}};
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return {0, SystemError()};
      if (stopped_.load()) return {0, {}};
      pollfd fds[] = {{.fd = fd_.get(), .events = POLLIN, .revents = 0},
                      {.fd = stop_.get(), .events = POLLIN, .revents = 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return {0, SystemError()};
    }
  }

  void StopWaiting() override {
    if (stopped_.exchange(true)) return;
    // Never read back: the event stays readable, so every later poll returns at once.
    eventfd_write(stop_.get(), 1);
  }

 private:
  Descriptor fd_;
  Descriptor stop_;
  std::atomic<bool> stopped_ = false;
};

// posix_spawn's attribute and file action objects, released on every way out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<StartedProcess> StartProcess(const Command& command) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {{}, SystemError()};
  Descriptor read_end(fds[0]), write_end(fds[1]);
  // Only our end is non-blocking: the flag belongs to the open pipe end, not to the pipe.
  if (fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) return {{}, SystemError()};
  Descriptor stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stop.get() < 0) return {{}, SystemError()};

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1);
  // Our descriptors are close-on-exec, but one made by a library on another thread may not be
  // yet; the editor gets its three standard streams and nothing else.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // Its own process group, so that a forced end reaches whatever it starts; and the signal
  // dispositions and mask of a fresh program, whatever ours are.
  // Every signal: whoever started us may have left any of them ignored (nohup, a service
  // manager, a script's trap), and an ignored signal stays ignored across exec. SIGTTOU alone
  // stays as we have it (ignored): the editor runs in a background group of our terminal, and
  // with the terminal's "tostop" setting its first line on our standard error would otherwise
  // stop it.
  sigset_t defaults, empty;
  sigemptyset(&empty);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGTTOU);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &empty);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  if (rc != 0) return {{}, SystemError(rc)};

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : command.env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(),
                   envp.data());
  if (rc != 0) return {{}, SystemError(rc)};
  // Only the child holds the writing end now, so the output ends when the child's side does.
  write_end.Reset();
  return {{.process = std::make_shared<PosixProcess>(pid),
           .output = std::make_unique<PosixOutputPipe>(read_end.Release(), stop.Release()),
           .warning = {}},
          {}};
}

std::vector<std::string> Environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

}  // namespace platform
