#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/process.h"

extern char** environ;

namespace platform {
namespace {

// errno values are the generic category's, so callers can ask Error::Is(std::errc::...).
Error SystemError(int code = errno) {
  return Error(std::error_code(code, std::generic_category()));
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Reset(); }
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class PosixProcess final : public Process {
 public:
  explicit PosixProcess(pid_t pid) : pid_(pid) {}

  // A process nobody waited for (only on a path that already failed) is still not left as a
  // zombie.
  ~PosixProcess() override {
    if (!reaped_) {
      kill(-pid_, SIGKILL);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

  Error Kill() override {
    // Until it is reaped the id still names our child (and its group), so the signal cannot
    // reach a stranger that took a recycled id; after that there is nothing left to end.
    std::lock_guard lock(mu_);
    if (reaped_) return {};
    if (kill(-pid_, SIGKILL) != 0 && errno != ESRCH) return SystemError();
    return {};
  }

  Result<int> Wait() override {
    // Wait without reaping, so that Kill on another thread never races the reaping.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return {-1, SystemError()};
    }
    std::lock_guard lock(mu_);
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
  bool reaped_ = false;  // guarded by mu_
};

class PosixOutputPipe final : public OutputPipe {
 public:
  explicit PosixOutputPipe(int fd) : fd_(fd) {}

  Result<std::size_t> Read(std::span<char> buffer) override {
    for (;;) {
      ssize_t n = read(fd_.get(), buffer.data(), buffer.size());
      if (n >= 0) return {static_cast<std::size_t>(n), {}};
      if (errno != EINTR) return {0, SystemError()};
    }
  }

 private:
  Descriptor fd_;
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

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1);
  // Our descriptors are close-on-exec, but one made by a library on another thread may not be
  // yet; the editor gets its three standard streams and nothing else.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // Its own process group, so that a forced end reaches whatever it starts; and the signal
  // dispositions and mask of a fresh program, whatever ours are.
  sigset_t defaults, empty;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int signo : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, signo);
  }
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
           .output = std::make_unique<PosixOutputPipe>(read_end.Release())},
          {}};
}

std::vector<std::string> Environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

Result<std::string> MakeTempFolder(std::string_view prefix) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string path = tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
  path = JoinPath(path, prefix);
  path += "XXXXXX";
  // mkdtemp makes the folder with mode 0700 and fails rather than reuse an existing one.
  if (mkdtemp(path.data()) == nullptr) return {{}, SystemError()};
  return {path, {}};
}

Error WriteNewFile(const std::string& path, std::span<const std::byte> bytes) {
  Descriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
  if (fd.get() < 0) return SystemError();
  // The mode is exact whatever the umask took away.
  if (fchmod(fd.get(), 0700) != 0) return SystemError();
  while (!bytes.empty()) {
    ssize_t n = write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  if (close(fd.Release()) != 0) return SystemError();
  return {};
}

Error RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return ec;
  return {};
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace platform
