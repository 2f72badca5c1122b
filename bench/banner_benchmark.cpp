// vk7r-bench-banner: how long the launcher takes from being spawned to having printed its
// banner line, the moment its user has an address to open.
//
//   vk7r-bench-banner PROGRAM [RUNS]
//
// Prints one time per run in milliseconds, one a line, for bench/run to sum up. Each run
// spawns PROGRAM with no flags, reads its standard output up to the first newline, then stops
// it with SIGTERM and reaps it; the stop is not part of the time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A launcher that takes longer than this to print its banner, or to stop, is broken rather
// than slow; the run is dropped instead of waiting on it.
constexpr auto kBannerTimeout = 5s;
constexpr auto kStopTimeout = 5s;
// The first starts fill the page cache and the dynamic loader's caches; a user sees those
// only once per boot, so they are not counted.
constexpr int kWarmUpRuns = 3;

// Waits for `pid` to end after SIGTERM, and kills it when it will not.
void Reap(pid_t pid) {
  kill(pid, SIGTERM);
  const auto deadline = Clock::now() + kStopTimeout;
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != 0) return;
    std::this_thread::sleep_for(1ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Reads `fd` until a newline arrives, the writer closes it, or the deadline passes.
bool ReadLine(int fd, Clock::time_point deadline) {
  char chunk[512];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    if (std::memchr(chunk, '\n', static_cast<std::size_t>(n)) != nullptr) return true;
  }
}

// One start, in milliseconds from just before the spawn to the banner's newline.
std::optional<double> TimeOneStart(const char* program) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program), nullptr};

  pid_t pid = 0;
  const auto start = Clock::now();
  const int spawn_err = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);  // so that a launcher dying early shows as end of file, not as a hang
  if (spawn_err != 0) {
    close(out[0]);
    std::fprintf(stderr, "vk7r-bench-banner: %s: %s\n", program, std::strerror(spawn_err));
    return std::nullopt;
  }
  const bool got = ReadLine(out[0], start + kBannerTimeout);
  const auto end = Clock::now();
  // The read end stays open until the launcher is gone, so it never meets a broken pipe.
  Reap(pid);
  close(out[0]);
  if (!got) return std::nullopt;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: vk7r-bench-banner PROGRAM [RUNS]\n");
    return 2;
  }
  const int runs = argc == 3 ? std::stoi(argv[2]) : 50;
  if (runs <= 0 || runs > 10000) {
    std::fprintf(stderr, "vk7r-bench-banner: RUNS must be 1 to 10000\n");
    return 2;
  }

  std::vector<double> times;
  int failed = 0;
  for (int i = 0; i < kWarmUpRuns + runs; ++i) {
    const std::optional<double> ms = TimeOneStart(argv[1]);
    if (!ms) {
      ++failed;
      continue;
    }
    if (i >= kWarmUpRuns) times.push_back(*ms);
  }
  // Printed only after the last run, so that writing them never overlaps a measured start.
  for (double ms : times) std::printf("%.3f\n", ms);
  if (failed > 0) std::fprintf(stderr, "vk7r-bench-banner: %d runs showed no banner\n", failed);
  return times.empty() ? 1 : 0;
}
