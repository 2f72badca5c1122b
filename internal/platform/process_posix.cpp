#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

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
  Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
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
  sigset_t defaults, empty;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  // SIGTTOU stays as we have it (ignored): the editor runs in a background group of our
  // terminal, and with the terminal's "tostop" setting its first line on our standard error
  // would otherwise stop it.
  for (int signo :
       {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGXFSZ}) {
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
           .output = std::make_unique<PosixOutputPipe>(read_end.Release(), stop.Release())},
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
  // The folder is named by its full path: the editor is started by it, and a relative one
  // would name something else for whoever runs in another working folder.
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return {{}, SystemError()};
    path = JoinPath(cwd, path);
  }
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

namespace {

// One folder of the tree on the way down: who it is, and its subfolders still to be removed.
// The walk keeps these in memory rather than one descriptor a level, so neither the stack nor
// the descriptor table limits the depth of a tree an editor can make.
struct Level {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;                     // its name in the folder above
  std::vector<std::string> subfolders;  // still to be entered
};

// Removes `path` and everything inside it, depth first, holding at most two descriptors at a
// time: the folder it is in, and for a moment the one it moves to.
class TreeRemover {
 public:
  explicit TreeRemover(RemovalProgress* progress) : progress_(progress) {}

  Error Remove(std::string path) {
    // A trailing slash would make the system follow a link in the last place of the path.
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st {};
    if (fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? Error() : SystemError();
    }
    if (!S_ISDIR(st.st_mode)) {
      if (unlink(path.c_str()) != 0 && errno != ENOENT) return SystemError();
      Count();
      return {};
    }
    Descriptor top;
    if (Enter(AT_FDCWD, path, top)) {
      Walk(std::move(top));
    }
    if (rmdir(path.c_str()) == 0) {
      Count();
    } else if (errno != ENOENT) {
      Keep(SystemError());
    }
    return first_;
  }

 private:
  // Opens the folder `name` of `parent` for listing, giving its owner back reading, writing
  // and entering it (which the editor, or what it started, may have taken away), lists it,
  // removes everything in it but its subfolders, and pushes it on the stack. False when it
  // could not be entered; the failure is kept.
  bool Enter(int parent, const std::string& name, Descriptor& out) {
    // O_NOFOLLOW with O_DIRECTORY: a link that took the folder's place since it was listed is
    // never entered.
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Descriptor folder(openat(parent, name.c_str(), kFlags));
    if (folder.get() < 0 && errno == EACCES) {
      // Not readable: O_PATH opens it all the same, and the change goes through the
      // descriptor's /proc name, so it reaches the folder just opened, never what a name
      // points at now.
      Descriptor path_only(openat(parent, name.c_str(), O_PATH | kFlags));
      if (path_only.get() < 0) return Fail(errno);
      struct stat st {};
      if (fstat(path_only.get(), &st) != 0) return Fail(errno);
      const std::string self = "/proc/self/fd/" + std::to_string(path_only.get());
      if (chmod(self.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) return Fail(errno);
      path_only.Reset();
      folder = Descriptor(openat(parent, name.c_str(), kFlags));
    }
    if (folder.get() < 0) return Fail(errno);
    struct stat st {};
    if (fstat(folder.get(), &st) != 0) return Fail(errno);
    if ((st.st_mode & S_IRWXU) != S_IRWXU && fchmod(folder.get(), (st.st_mode & 07777) | S_IRWXU)) {
      return Fail(errno);
    }
    Level level{.dev = st.st_dev, .ino = st.st_ino, .name = name, .subfolders = {}};
    List(folder.get(), level);
    stack_.push_back(std::move(level));
    out = std::move(folder);
    return true;
  }

  // Removes every entry of the open folder `fd` but its subfolders, which go on the level's
  // list. The whole listing is read before anything is entered, so that nothing is read twice.
  void List(int fd, Level& level) {
    alignas(dirent64) char buffer[32768];
    std::vector<std::string> others;
    for (;;) {
      const ssize_t n = getdents64(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Keep(SystemError());
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
        at += entry->d_reclen;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        (entry->d_type == DT_DIR ? level.subfolders : others).emplace_back(name);
      }
    }
    for (const std::string& name : others) {
      if (unlinkat(fd, name.c_str(), 0) == 0) {
        Count();
      } else if (errno == EISDIR) {
        // A file system that does not tell the type in its listing.
        level.subfolders.push_back(name);
      } else if (errno != ENOENT) {
        Keep(SystemError());
      }
    }
  }

  // Goes down into each subfolder and back up through "..", removing each folder once it is
  // empty. `here` is the folder at the top of the stack.
  void Walk(Descriptor here) {
    while (!stack_.empty()) {
      Level& level = stack_.back();
      if (!level.subfolders.empty()) {
        const std::string name = std::move(level.subfolders.back());
        level.subfolders.pop_back();
        Descriptor child;
        if (Enter(here.get(), name, child)) {
          here = std::move(child);
        } else if (errno == ENOTDIR || errno == ELOOP) {
          // No longer a folder (a link or a file took its place): removed as it is.
          if (unlinkat(here.get(), name.c_str(), 0) == 0) Count();
        } else {
          // It could not be emptied; the folder may still go if something else emptied it.
          if (unlinkat(here.get(), name.c_str(), AT_REMOVEDIR) == 0) Count();
        }
        continue;
      }
      // Done with this folder: back up to the one above and remove it there. The way up is
      // checked against what was seen on the way down, so a folder moved out of the tree
      // meanwhile never leads the walk outside it.
      if (stack_.size() == 1) return;
      const std::string name = std::move(level.name);
      Descriptor parent(openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat st {};
      const Level& above = stack_[stack_.size() - 2];
      if (parent.get() < 0 || fstat(parent.get(), &st) != 0) {
        Keep(SystemError());
        return;
      }
      if (st.st_dev != above.dev || st.st_ino != above.ino) {
        Keep(SystemError(EXDEV));
        return;
      }
      stack_.pop_back();
      here = std::move(parent);
      if (unlinkat(here.get(), name.c_str(), AT_REMOVEDIR) == 0) {
        Count();
      } else if (errno != ENOENT) {
        Keep(SystemError());
      }
    }
  }

  bool Fail(int code) {
    if (code != ENOENT && code != ENOTDIR && code != ELOOP) Keep(SystemError(code));
    errno = code;
    return false;
  }

  void Keep(Error err) {
    if (!first_) first_ = std::move(err);
  }

  void Count() {
    if (progress_ != nullptr) progress_->Add();
  }

  RemovalProgress* progress_;
  std::vector<Level> stack_;
  Error first_;
};

}  // namespace

Error RemoveTree(const std::string& path) { return TreeRemover(nullptr).Remove(path); }

Error RemoveTree(const std::string& path, RemovalProgress& progress) {
  return TreeRemover(&progress).Remove(path);
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace platform
