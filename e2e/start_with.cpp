// Runs a program under conditions a parent could leave it, for the launcher's tests:
//   vk7r-e2e-start-with CONDITION... -- PROGRAM ARG...
// Each condition is set in the order given, then PROGRAM replaces this process. Conditions:
//   file-size=BYTES   the file size limit (RLIMIT_FSIZE)
//   block=N,N...      these signals blocked
//   ignore=N,N...     these signals ignored
//   terminal=PATH     a session of its own whose controlling terminal is PATH, on standard input
//   terminal-stderr   that terminal on standard error as well
//   tostop            the terminal stops background processes that write to it
// A condition that cannot be set ends it with status 127 and a line on standard error.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

int g_terminal = -1;

[[noreturn]] void Fail(std::string_view what) {
  std::fprintf(stderr, "start-with: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               std::strerror(errno));
  _exit(127);
}

// A whole decimal number, or the condition fails.
unsigned long long Number(std::string_view text, std::string_view condition) {
  unsigned long long n = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || err != std::errc() || end != text.data() + text.size()) {
    errno = EINVAL;
    Fail(condition);
  }
  return n;
}

std::vector<int> Numbers(std::string_view list, std::string_view condition) {
  std::vector<int> numbers;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    numbers.push_back(static_cast<int>(Number(list.substr(0, comma), condition)));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
  }
  return numbers;
}

void Set(std::string_view condition) {
  const std::size_t eq = condition.find('=');
  const std::string_view name = condition.substr(0, eq);
  const std::string value(eq == std::string_view::npos ? "" : condition.substr(eq + 1));
  if (name == "file-size") {
    const rlimit limit{.rlim_cur = Number(value, condition), .rlim_max = RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) Fail(condition);
  } else if (name == "block") {
    sigset_t set;
    sigemptyset(&set);
    for (int signo : Numbers(value, condition)) sigaddset(&set, signo);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) Fail(condition);
  } else if (name == "ignore") {
    for (int signo : Numbers(value, condition)) {
      if (signal(signo, SIG_IGN) == SIG_ERR) Fail(condition);
    }
  } else if (name == "terminal") {
    // The test harness may have made this process a session leader already.
    if (getsid(0) != getpid() && setsid() < 0) Fail("setsid");
    g_terminal = open(value.c_str(), O_RDWR);
    if (g_terminal < 0 || ioctl(g_terminal, TIOCSCTTY, 0) != 0) Fail(condition);
    if (dup2(g_terminal, 0) < 0) Fail(condition);
  } else if (name == "terminal-stderr") {
    if (dup2(g_terminal, 2) < 0) Fail(condition);
  } else if (name == "tostop") {
    termios modes;
    if (tcgetattr(g_terminal, &modes) != 0) Fail(condition);
    modes.c_lflag |= TOSTOP;
    if (tcsetattr(g_terminal, TCSANOW, &modes) != 0) Fail(condition);
  } else {
    errno = EINVAL;
    Fail(condition);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  for (; i < argc && std::string_view(argv[i]) != "--"; ++i) Set(argv[i]);
  if (i + 1 >= argc) {
    errno = EINVAL;
    Fail("no program after --");
  }
  if (g_terminal > 2) close(g_terminal);
  execv(argv[i + 1], argv + i + 1);
  Fail(argv[i + 1]);
}
