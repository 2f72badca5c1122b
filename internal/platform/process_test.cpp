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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

namespace platform {
namespace {

// Everything the process prints, until its output ends.
std::string ReadAll(OutputPipe& out) {
  std::string text;
  char buffer[256];
  for (;;) {
    auto [n, err] = out.Read(buffer);
    if (err || n == 0) return text;
    text.append(buffer, n);
  }
}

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
  // descriptor beyond the three standard ones (the listing itself opens one more).
  StartedProcess p = Shell(R"(printf '%s|' "$0" "$@"; pwd; cat; ls /proc/self/fd | wc -l; exit 7)");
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

TEST(ProcessTest, StartFailureIsTheSystemError) {
  auto [started, err] = StartProcess({.program = "/nonexistent/editor.exe", .args = {}, .env = {}});
  EXPECT_TRUE(err.Is(std::errc::no_such_file_or_directory)) << err.Text();
  EXPECT_EQ(started.process, nullptr);
}

TEST(TempFolderTest, PrivateFreshFolderAndNewFile) {
  const std::string base = testing::TempDir() + "process_test_tmp";
  std::filesystem::create_directories(base);
  const std::filesystem::path cwd = std::filesystem::current_path();
  // A relative TMPDIR is taken from the working folder, and the folder still named in full.
  struct Case {
    const char* name;
    std::string tmpdir, workdir;
  } cases[] = {
      {"absolute", base, cwd.string()},
      {"relative", "process_test_tmp", testing::TempDir()},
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
              std::filesystem::weakly_canonical(base))
        << c.name << ": " << a;
    EXPECT_TRUE(a.starts_with('/')) << c.name << ": " << a;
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
std::string AsOrdinaryUser(const std::string& folder,
                           const std::function<std::string(const std::string&)>& check) {
  if (geteuid() != 0) return check(folder);
  constexpr uid_t kNobody = 65534;
  if (chown(folder.c_str(), kNobody, kNobody) != 0) return "chown failed";
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    // "done:" tells a finished check from a child that died on the way.
    std::string result = "done:could not become an ordinary user";
    if (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0) {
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

// Makes a chain of `depth` nested folders "d" in `root`, without a path that grows with it;
// returns a descriptor of the deepest.
int MakeChain(const fs::path& root, int depth) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth && fd >= 0; ++i) {
    mkdirat(fd, "d", 0700);
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  return fd;
}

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

// The folders an editor may leave: taken away from its owner, read-only, deep, wide, with links
// out of the tree; and a removal left with only two free descriptors. The trees go to memory
// (/dev/shm) where there is such a folder: the walk is under test, not the disk.
TEST(RemoveTreeTest, RemovesWhatAnEditorLeavesAndNeverFollowsLinks) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& outside)> make;
    bool two_descriptors;        // the removal may open no more than two at a time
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
       false, 0},
      {"a folder its owner may only read and enter, holding a file",
       [](const fs::path& root, const fs::path&) {
         fs::create_directories(root / "read-only" / "inner");
         std::ofstream(root / "read-only" / "file") << "x";
         std::ofstream(root / "read-only" / "inner" / "file") << "x";
         chmod((root / "read-only" / "inner").c_str(), 0500);
         chmod((root / "read-only").c_str(), 0500);
       },
       false, 5},
      {"20,000 levels, a link out at the bottom",
       [](const fs::path& root, const fs::path& outside) {
         const int bottom = MakeChain(root, 20'000);
         EXPECT_EQ(symlinkat(outside.c_str(), bottom, "link"), 0);
         close(bottom);
       },
       false, 20'002},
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
       false, 20 * 500 + 20 + 1},
      {"two free descriptors, 200 levels, locked folders and files on the way",
       [](const fs::path& root, const fs::path& outside) {
         const int bottom = MakeChain(root, 200);
         Touch(bottom, "file");
         EXPECT_EQ(symlinkat(outside.c_str(), bottom, "link"), 0);
         close(bottom);
         chmod((root / "d" / "d").c_str(), 0);
         chmod((root / "d").c_str(), 0500);
       },
       true, 203},
      // A trailing slash makes the system follow a link in the last place of a path.
      {"the tree itself a link out, given with a trailing slash",
       [](const fs::path& root, const fs::path& outside) {
         fs::remove(root);
         fs::create_directory_symlink(outside, root);
       },
       false, 1, "/"},
  };
  const fs::path memory = "/dev/shm";
  const fs::path base = (fs::is_directory(memory) && access(memory.c_str(), W_OK) == 0
                             ? memory
                             : fs::path(testing::TempDir())) /
                        ("remove_tree_test_" + std::to_string(getpid()));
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
      if (c.two_descriptors) {
        const int lowest_free = dup(0);
        close(lowest_free);
        rlimit limit = old_limit;
        limit.rlim_cur = static_cast<rlim_t>(lowest_free) + 2;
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

TEST(EnvironmentTest, OurEntriesInOrder) {
  setenv("VK7R_PROCESS_TEST", "a=b", 1);
  std::vector<std::string> env = Environment();
  unsetenv("VK7R_PROCESS_TEST");
  EXPECT_NE(std::find(env.begin(), env.end(), "VK7R_PROCESS_TEST=a=b"), env.end());
}

}  // namespace
}  // namespace platform
