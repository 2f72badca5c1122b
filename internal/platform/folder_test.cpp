#include "platform/folder.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/test_support_posix.h"

namespace platform {
namespace {

using platform::testing::MakeChain;

TEST(TempFolderTest, PrivateFreshFolderAndNewFile) {
  const std::string base = ::testing::TempDir() + "process_test_tmp";
  std::filesystem::create_directories(base);
  const std::filesystem::path cwd = std::filesystem::current_path();
  // A relative TMPDIR is taken from the working folder, and the folder still named in full.
  // An empty one counts as none, and a trailing slash adds no empty name to the path.
  struct Case {
    const char* name;
    std::string tmpdir, workdir, want_parent;
  } cases[] = {
      {"absolute", base, cwd.string(), base},
      {"relative", "process_test_tmp", ::testing::TempDir(), base},
      {"trailing slash", base + "/", cwd.string(), base},
      {"empty", "", cwd.string(), "/tmp"},
  };
  for (const Case& c : cases) {
    std::filesystem::current_path(c.workdir);
    setenv("TMPDIR", c.tmpdir.c_str(), 1);
    auto [a, err_a] = MakeTempFolder("vk7r-config-");
    auto [b, err_b] = MakeTempFolder("vk7r-config-");
    unsetenv("TMPDIR");
    std::filesystem::current_path(cwd);
    ASSERT_FALSE(err_a) << c.name;
    ASSERT_FALSE(err_b) << c.name;
    EXPECT_NE(a, b) << c.name;
    EXPECT_EQ(std::filesystem::weakly_canonical(std::filesystem::path(a).parent_path()),
              std::filesystem::weakly_canonical(c.want_parent))
        << c.name << ": " << a;
    EXPECT_TRUE(a.starts_with('/')) << c.name << ": " << a;
    EXPECT_EQ(a.find("//"), std::string::npos) << c.name << ": " << a;
    EXPECT_TRUE(std::filesystem::path(a).filename().string().starts_with("vk7r-config-")) << a;
    struct stat st {};
    ASSERT_EQ(stat(a.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
    EXPECT_FALSE(RemoveTree(a)) << c.name;
    EXPECT_FALSE(RemoveTree(b)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(a)) << c.name;
  }
  std::filesystem::remove_all(base);
}

TEST(TempFolderTest, NewFileWithAnExactMode) {
  auto [folder, err] = MakeTempFolder("vk7r-config-");
  ASSERT_FALSE(err);
  const std::string file = JoinPath(folder, "editor.exe");
  const std::byte bytes[] = {std::byte{'#'}, std::byte{'!'}};
  const mode_t old_mask = umask(0777);  // the mode must not depend on it
  EXPECT_FALSE(WriteNewFile(file, bytes));
  umask(old_mask);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_size, 2);
  EXPECT_TRUE(WriteNewFile(file, bytes).Is(std::errc::file_exists));
  EXPECT_FALSE(RemoveTree(folder));
}

// Runs `check` as an ordinary user: a forked child that gives up root's rights first, when
// the tests run as root (who may enter any folder). `check` returns what went wrong, or "".
// `prepare`, when given, runs in that child while it still has root's rights.
std::string AsOrdinaryUser(const std::string& folder,
                           const std::function<std::string(const std::string&)>& check,
                           const std::function<std::string()>& prepare = nullptr) {
  if (geteuid() != 0) return check(folder);
  constexpr uid_t kNobody = 65534;
  if (chown(folder.c_str(), kNobody, kNobody) != 0) return "chown failed";
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    // "done:" tells a finished check from a child that died on the way.
    std::string result = "done:could not become an ordinary user";
    if (const std::string failed = prepare ? prepare() : ""; !failed.empty()) {
      result = "done:" + failed;
    } else if (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0) {
      try {
        result = "done:" + check(folder);
      } catch (const std::exception& e) {
        result = std::string("done:") + e.what();
      }
    }
    [[maybe_unused]] ssize_t n = write(fds[1], result.data(), result.size());
    _exit(0);
  }
  close(fds[1]);
  std::string result;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) result.append(buffer, n);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  if (!result.starts_with("done:")) return "the check died";
  return result.substr(5);
}

namespace fs = std::filesystem;

// A file named `name` in the folder `fd`.
void Touch(int fd, const char* name) {
  close(openat(fd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
}

// Runs `fn` on a thread with a small stack (512 KiB, where a thread usually has 8 MiB), so that
// a walk whose stack grows with the depth of the tree runs out of it soon.
void OnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{512} * 1024);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)) == 0) {
    pthread_join(thread, nullptr);
  }
  pthread_attr_destroy(&attr);
}

// A folder of this test's own for trees, in memory (/dev/shm) where there is such a folder: the
// walk is under test, not the disk.
fs::path InMemory(const std::string& prefix) {
  const fs::path memory = "/dev/shm";
  const bool usable = fs::is_directory(memory) && access(memory.c_str(), W_OK) == 0;
  return (usable ? memory : fs::path(::testing::TempDir())) / (prefix + std::to_string(getpid()));
}

// The folders an editor may leave: taken away from its owner, read-only, deep, wide, with links
// out of the tree; and a removal left with only two free descriptors, or none.
TEST(RemoveTreeTest, RemovesWhatAnEditorLeavesAndNeverFollowsLinks) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& outside)> make;
    int free_descriptors;        // what the removal finds free of the descriptor table; -1: any
    std::uint64_t want_removed;  // entries counted, the tree's own folder included; 0: any
    const char* suffix = "";     // after the tree's path, as the removal is given it
  } cases[] = {
      {"folders nobody may enter or change, a read-only file, links out",
       [](const fs::path& root, const fs::path& outside) {
         fs::create_directories(root / "locked" / "deeper");
         std::ofstream(root / "locked" / "deeper" / "file") << "x";
         std::ofstream(root / "read-only") << "x";
         fs::create_directory_symlink(outside, root / "link");
         fs::create_directory_symlink(outside, root / "locked" / "link");
         chmod((root / "locked" / "deeper").c_str(), 0);
         chmod((root / "locked").c_str(), 0);
         chmod((root / "read-only").c_str(), 0400);
       },
       -1, 0},
      {"a folder its owner may only read and enter, holding a file",
       [](const fs::path& root, const fs::path&) {
         fs::create_directories(root / "read-only" / "inner");
         std::ofstream(root / "read-only" / "file") << "x";
         std::ofstream(root / "read-only" / "inner" / "file") << "x";
         chmod((root / "read-only" / "inner").c_str(), 0500);
         chmod((root / "read-only").c_str(), 0500);
       },
       -1, 5},
      {"20,000 levels, a link out at the bottom",
       [](const fs::path& root, const fs::path& outside) {
         const int bottom = MakeChain(root, 20'000);
         EXPECT_EQ(symlinkat(outside.c_str(), bottom, "link"), 0);
         close(bottom);
       },
       -1, 20'002},
      {"20 folders of 500 files",
       [](const fs::path& root, const fs::path&) {
         for (int i = 0; i < 20; ++i) {
           const fs::path folder = root / std::to_string(i);
           fs::create_directories(folder);
           const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
           for (int j = 0; j < 500; ++j) Touch(fd, std::to_string(j).c_str());
           close(fd);
         }
       },
       -1, 20 * 500 + 20 + 1},
      {"two free descriptors, 200 levels, locked folders and files on the way",
       [](const fs::path& root, const fs::path& outside) {
         const int bottom = MakeChain(root, 200);
         Touch(bottom, "file");
         EXPECT_EQ(symlinkat(outside.c_str(), bottom, "link"), 0);
         close(bottom);
         chmod((root / "d" / "d").c_str(), 0);
         chmod((root / "d").c_str(), 0500);
       },
       2, 203},
      // Any local process can fill the launcher's table with idle connections.
      {"no free descriptor at all, 50 levels, a locked folder on the way",
       [](const fs::path& root, const fs::path&) {
         const int bottom = MakeChain(root, 50);
         Touch(bottom, "file");
         close(bottom);
         chmod((root / "d" / "d").c_str(), 0);
       },
       0, 52},
      // The launcher may remove a folder twice (once on a path that failed, once at the end).
      {"a tree that is already gone",
       [](const fs::path& root, const fs::path&) { fs::remove(root); }, -1, 0},
      // A trailing slash makes the system follow a link in the last place of a path.
      {"the tree itself a link out, given with a trailing slash",
       [](const fs::path& root, const fs::path& outside) {
         fs::remove(root);
         fs::create_directory_symlink(outside, root);
       },
       -1, 1, "/"},
  };
  // The descriptors a removal keeps in reserve are set aside with the first folder made.
  auto [made, made_err] = MakeTempFolder("remove_tree_test_");
  ASSERT_FALSE(made_err) << made_err.Text();
  ASSERT_FALSE(RemoveTree(made));
  const fs::path base = InMemory("remove_tree_test_");
  std::error_code ec;
  for (const Case& c : cases) {
    fs::remove_all(base, ec);
    fs::create_directories(base);
    const std::string result = AsOrdinaryUser(base, [&](const std::string& where) -> std::string {
      const fs::path root = fs::path(where) / "tree", outside = fs::path(where) / "outside";
      fs::create_directories(root);
      fs::create_directories(outside);
      std::ofstream(outside / "kept") << "x";
      c.make(root, outside);
      rlimit old_limit{};
      getrlimit(RLIMIT_NOFILE, &old_limit);
      if (c.free_descriptors >= 0) {
        const int lowest_free = dup(0);
        close(lowest_free);
        rlimit limit = old_limit;
        limit.rlim_cur = static_cast<rlim_t>(lowest_free) + c.free_descriptors;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
      }
      RemovalProgress progress;
      Error err;
      OnSmallStack([&] { err = RemoveTree(root.string() + c.suffix, progress); });
      setrlimit(RLIMIT_NOFILE, &old_limit);
      if (err) return "RemoveTree: " + err.Text();
      if (fs::exists(fs::symlink_status(root))) return "the tree is still there";
      if (!fs::exists(outside / "kept")) return "a link was followed out of the tree";
      if (c.want_removed != 0 && progress.Removed() != c.want_removed) {
        return "counted " + std::to_string(progress.Removed());
      }
      return "";
    });
    EXPECT_EQ(result, "") << c.name;
    fs::remove_all(base, ec);
  }
}

struct Meddled {
  Error err;     // what the removal returned
  bool in_time;  // the meddling was done while the walk was still in the crowded folder
};

// Fills the folder `crowded` of `tree` with many files, removes `tree` on another thread, and
// runs `meddle` as soon as the first of those files has gone, as whatever the editor left
// running may do while the walk is busy there.
Meddled RemoveMeddling(const fs::path& tree, const fs::path& crowded,
                       const std::function<void()>& meddle) {
  constexpr int kFiles = 50'000;
  const int fd = open(crowded.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < kFiles; ++i) Touch(fd, std::to_string(i).c_str());
  close(fd);
  RemovalProgress progress;
  auto removal =
      std::async(std::launch::async, [&] { return RemoveTree(tree.string(), progress); });
  while (progress.Removed() == 0) std::this_thread::yield();
  meddle();
  const bool in_time = progress.Removed() < kFiles;
  return {removal.get(), in_time};
}

// Whatever the editor left running may move a folder out of the tree while the walk is inside
// it. The walk back up then finds another folder than the one it came down from, and stops
// there: it never goes on removing by the names it knows in a folder outside the tree.
TEST(RemoveTreeTest, AFolderMovedOutDuringTheWalkLeadsItNowhere) {
  const fs::path base = InMemory("remove_tree_moved_test_");
  std::error_code ec;
  fs::remove_all(base, ec);
  // base/tree/a/b/c, crowded, and b moved to base/elsewhere/b while the walk is in c. A walk that
  // went on up from b would reach base/elsewhere, then base, where it would remove "a" (the folder
  // of that name outside the tree).
  const fs::path tree = base / "tree", c = tree / "a" / "b" / "c";
  fs::create_directories(c);
  fs::create_directories(base / "elsewhere");
  fs::create_directories(base / "a");
  const auto [err, in_time] =
      RemoveMeddling(tree, c, [&] { fs::rename(tree / "a" / "b", base / "elsewhere" / "b"); });
  ASSERT_TRUE(in_time) << "the walk left c before b was moved: nothing was tried";
  EXPECT_TRUE(fs::exists(base / "a")) << "the walk went on outside the tree";
  EXPECT_TRUE(err.Is(std::errc::cross_device_link)) << err.Text();
  fs::remove_all(base, ec);
}

// A subfolder that stops being a folder between the listing of its parent and the walk's step
// into it (whatever the editor left running swapped it) is removed as what it is now, and a
// link put there is not followed.
TEST(RemoveTreeTest, AFolderSwappedDuringTheWalkIsRemovedAsItIs) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& place, const fs::path& outside)> swap;
  } cases[] = {
      {"for a link out of the tree",
       [](const fs::path& place, const fs::path& outside) {
         fs::create_directory_symlink(outside, place);
       }},
      {"for a file", [](const fs::path& place, const fs::path&) { std::ofstream(place) << "x"; }},
  };
  const fs::path base = InMemory("remove_tree_swapped_test_");
  std::error_code ec;
  for (const Case& c : cases) {
    fs::remove_all(base, ec);
    // base/tree/p, crowded, holds the folder s, swapped while the walk is busy in p.
    const fs::path tree = base / "tree", p = tree / "p", outside = base / "outside";
    fs::create_directories(p / "s");
    fs::create_directories(outside);
    std::ofstream(outside / "kept") << "x";
    const auto [err, in_time] = RemoveMeddling(tree, p, [&] {
      fs::remove(p / "s");
      c.swap(p / "s", outside);
    });
    ASSERT_TRUE(in_time) << c.name << ": the walk left p before s was swapped";
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree))) << c.name;
    EXPECT_TRUE(fs::exists(outside / "kept")) << c.name;
  }
  fs::remove_all(base, ec);
}

// What a system may lack that the removal uses to give a locked folder back to its owner; each
// is taken away in the forked child only.
enum Lacks : unsigned { kNothing = 0, kProc = 1, kFchmodat2 = 2 };

// The system call's number; the C library has no name for it yet.
constexpr unsigned kFchmodat2Number = 452;

// What TakeAway returns, before its reason, where this system cannot take a thing away (a
// container without the right to mount, a kernel without seccomp): not a fault of the removal.
constexpr const char* kCannot = "cannot: ";

std::string TakeAway(unsigned lacks) {
  if ((lacks & kProc) != 0) {
    // A mount namespace of our own, where /proc is an empty folder (a chroot, a small container).
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      return std::string(kCannot) + "no mount namespace of our own here (" + std::strerror(errno) +
             ")";
    }
  }
  if ((lacks & kFchmodat2) != 0) {
    // A kernel older than the call: it answers ENOSYS.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kFchmodat2Number, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{.len = std::size(filter), .filter = filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      return std::string(kCannot) + "no system call filter here (" + std::strerror(errno) + ")";
    }
  }
  return "";
}

// A folder nobody may enter gets its owner's access back through the opened folder itself, by
// whichever way the system has; where it has none, the removal says so.
TEST(RemoveTreeTest, LockedFoldersWhereTheSystemLacksAWay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take /proc and system calls away";
  struct Case {
    const char* name;
    unsigned lacks;
    bool want_gone;
  } cases[] = {
      {"everything there", kNothing, true},
      {"no /proc", kProc, true},
      {"no fchmodat2", kFchmodat2, true},
      {"neither /proc nor fchmodat2", kProc | kFchmodat2, false},
  };
  // Kernels before 6.6 have no fchmodat2 of their own (ENOSYS; invalid flags give EINVAL
  // where it exists): there, a system without /proc lacks both ways.
  const bool kernel_has_fchmodat2 =
      syscall(kFchmodat2Number, AT_FDCWD, "", 0, ~0U) != 0 && errno != ENOSYS;
  const fs::path base =
      fs::path(::testing::TempDir()) / ("remove_tree_lacks_test_" + std::to_string(getpid()));
  std::error_code ec;
  for (const Case& c : cases) {
    const bool want_gone = c.want_gone && (kernel_has_fchmodat2 || (c.lacks & kProc) == 0);
    fs::remove_all(base, ec);
    fs::create_directories(base);
    const std::string result = AsOrdinaryUser(
        base,
        [&](const std::string& where) -> std::string {
          const fs::path root = fs::path(where) / "tree";
          fs::create_directories(root / "locked" / "inner");
          std::ofstream(root / "locked" / "file") << "x";
          chmod((root / "locked").c_str(), 0);
          const Error err = RemoveTree(root.string());
          const bool gone = !fs::exists(fs::symlink_status(root));
          if (want_gone) return err ? "RemoveTree: " + err.Text() : gone ? "" : "still there";
          if (gone) return "gone after all";
          if (!err.Is(std::errc::permission_denied)) return "error \"" + err.Text() + "\"";
          return "";
        },
        [&] { return TakeAway(c.lacks); });
    if (result.starts_with(kCannot)) {
      std::printf("note: %s not checked: %s\n", c.name, result.c_str() + std::strlen(kCannot));
      continue;
    }
    EXPECT_EQ(result, "") << c.name;
    fs::remove_all(base, ec);
  }
}

}  // namespace
}  // namespace platform
