#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

TEST(ProcessTest, StartFailureIsTheSystemError) {
  auto [started, err] = StartProcess({.program = "/nonexistent/editor.exe", .args = {}, .env = {}});
  EXPECT_TRUE(err.Is(std::errc::no_such_file_or_directory)) << err.Text();
  EXPECT_EQ(started.process, nullptr);
}

TEST(TempFolderTest, PrivateFreshFolderAndNewFile) {
  const std::string base = testing::TempDir() + "process_test_tmp";
  std::filesystem::create_directories(base);
  setenv("TMPDIR", base.c_str(), 1);
  auto [a, err_a] = MakeTempFolder("vk7r-config-");
  auto [b, err_b] = MakeTempFolder("vk7r-config-");
  unsetenv("TMPDIR");
  ASSERT_FALSE(err_a);
  ASSERT_FALSE(err_b);
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with(base + "/vk7r-config-")) << a;
  struct stat st {};
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string file = JoinPath(a, "editor.exe");
  const std::byte bytes[] = {std::byte{'#'}, std::byte{'!'}};
  const mode_t old_mask = umask(0777);  // the mode must not depend on it
  EXPECT_FALSE(WriteNewFile(file, bytes));
  umask(old_mask);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_size, 2);
  EXPECT_TRUE(WriteNewFile(file, bytes).Is(std::errc::file_exists));

  EXPECT_FALSE(RemoveTree(a));
  EXPECT_FALSE(RemoveTree(b));
  EXPECT_FALSE(std::filesystem::exists(a));
  std::filesystem::remove_all(base);
}

TEST(EnvironmentTest, OurEntriesInOrder) {
  setenv("VK7R_PROCESS_TEST", "a=b", 1);
  std::vector<std::string> env = Environment();
  unsetenv("VK7R_PROCESS_TEST");
  EXPECT_NE(std::find(env.begin(), env.end(), "VK7R_PROCESS_TEST=a=b"), env.end());
}

}  // namespace
}  // namespace platform
