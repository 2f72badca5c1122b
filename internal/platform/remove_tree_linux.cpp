// The removal of an editor's folder on Linux. The walk reads folders with getdents64 and, for
// a folder its owner may not read, changes the mode through an O_PATH descriptor (fchmodat2 on
// it, or its /proc name), so that no name can redirect the change.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/folder.h"
#include "platform/posix.h"

namespace platform {

using posix::Descriptor;
using posix::SystemError;

namespace {

// Descriptors held for the removal. Any local process can fill our descriptor table with idle
// connections; when the walk then finds no descriptor free, it gives these back and opens its
// folders in their place. As many as the walk holds at a time.
constexpr int kReserved = 2;
std::mutex reserve_mu;
std::vector<int> reserve;  // guarded by reserve_mu

// Closes the reserved descriptors, for the caller to open others in their place; false when
// there were none.
bool DrawReserve() {
  std::lock_guard lock(reserve_mu);
  if (reserve.empty()) return false;
  for (int fd : reserve) close(fd);
  reserve.clear();
  return true;
}

// Gives the owner of the folder open as `path_only` (an O_PATH descriptor) reading, writing and
// entering it, with the rest of its mode `mode` kept. The change goes through the descriptor,
// never a name, so it reaches the folder just opened whatever a name points at now: the
// kernel's fchmodat2 on the descriptor itself where the kernel has it (Linux 6.6), else chmod of
// the descriptor's /proc name. Returns 0, or the errno value of the failure; without either way
// (an older kernel and no /proc: a chroot, a small container), EACCES: the folder stays, and the
// removal says so.
int GiveOwnerAccess(int path_only, mode_t mode) {
  // The same number on x86 and Arm, 32- and 64-bit, which is all this builds for; the C library
  // has no name for it yet.
  constexpr long kFchmodat2 = 452;
  mode = (mode & 07777) | S_IRWXU;
  if (syscall(kFchmodat2, path_only, "", mode, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0) return 0;
  // A kernel without the call says ENOSYS; a sandbox that does not know it, EPERM.
  const int direct = errno;
  const std::string self = "/proc/self/fd/" + std::to_string(path_only);
  if (chmod(self.c_str(), mode) == 0) return 0;
  const int via_proc = errno;
  if (direct != ENOSYS && direct != EPERM) return direct;
  return via_proc != ENOENT ? via_proc : EACCES;
}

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
    if (drew_reserve_) posix::ReserveRemovalDescriptors();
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
    Descriptor folder(Open(parent, name, kFlags));
    if (folder.get() < 0 && errno == EACCES) {
      // Not readable: O_PATH opens it all the same, and its mode is changed through that.
      Descriptor path_only(Open(parent, name, O_PATH | kFlags));
      if (path_only.get() < 0) return Fail(errno);
      struct stat st {};
      if (fstat(path_only.get(), &st) != 0) return Fail(errno);
      if (const int code = GiveOwnerAccess(path_only.get(), st.st_mode); code != 0) {
        return Fail(code);
      }
      path_only.Reset();
      folder = Descriptor(Open(parent, name, kFlags));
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
    char* const buffer = listing_.get();
    std::vector<std::string> others;
    for (;;) {
      const ssize_t n = getdents64(fd, buffer, kListing);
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
      Descriptor parent(Open(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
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

  // openat, but where the descriptor table is full, in the place of the reserved descriptors.
  int Open(int parent, const std::string& name, int flags) {
    const int fd = openat(parent, name.c_str(), flags);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || !DrawReserve()) return fd;
    drew_reserve_ = true;
    return openat(parent, name.c_str(), flags);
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

  // A listing is read in pieces of this size, into memory of the heap: the removal may run on
  // a thread whose stack is small (the stack limit the launcher was started with).
  static constexpr std::size_t kListing = 32768;

  RemovalProgress* progress_;
  bool drew_reserve_ = false;
  std::unique_ptr<char[]> listing_ = std::make_unique_for_overwrite<char[]>(kListing);
  std::vector<Level> stack_;
  Error first_;
};

}  // namespace

void posix::ReserveRemovalDescriptors() {
  std::lock_guard lock(reserve_mu);
  while (reserve.size() < kReserved) {
    // The cheapest kind: a name's place in the tree, nothing opened for reading.
    const int fd = open("/", O_PATH | O_CLOEXEC);
    if (fd < 0) return;
    reserve.push_back(fd);
  }
}

Error RemoveTree(const std::string& path) { return TreeRemover(nullptr).Remove(path); }

Error RemoveTree(const std::string& path, RemovalProgress& progress) {
  return TreeRemover(&progress).Remove(path);
}

}  // namespace platform
