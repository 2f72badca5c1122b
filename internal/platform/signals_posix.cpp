#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix.h"
#include "platform/signals.h"

namespace platform {
namespace {

using posix::SystemError;

// The write end of the self-pipe; the handler may only make async-signal-safe calls.
int g_signal_pipe = -1;

extern "C" void OnSignal(int signo) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signo);
  // A full pipe already holds enough wake-ups; dropping this one loses nothing.
  [[maybe_unused]] ssize_t n = write(g_signal_pipe, &byte, 1);
  errno = saved;
}

class PosixSignalQueue : public SignalQueue {
 public:
  explicit PosixSignalQueue(int read_fd) : read_fd_(read_fd) {}

  // No signal here comes with a deadline: whoever sends SIGKILL after it does so on its own
  // schedule, which the process cannot learn.
  ConsoleEvent Wait() override {
    for (;;) {
      unsigned char byte = 0;
      ssize_t n = read(read_fd_, &byte, 1);
      if (n == 1) return {.signal = byte == SIGINT ? kInterrupt : kTerminate, .deadline = {}};
      if (n < 0 && errno == EINTR) continue;
      // The pipe never closes while the process lives; treat anything else as a stop request
      // rather than spin.
      return {.signal = kTerminate, .deadline = {}};
    }
  }

 private:
  int read_fd_;
};

}  // namespace

Result<std::unique_ptr<SignalQueue>> CaptureSignals() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {nullptr, SystemError()};
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  g_signal_pipe = fds[1];
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // A closed terminal sends SIGHUP: the same request as closing the console window on
  // Windows. Left to its default, it would end the launcher without ending the editor, which
  // runs in a process group of its own and so gets no hangup from the terminal.
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigaction(signo, &sa, nullptr) != 0) return {nullptr, SystemError()};
  }
  return {std::make_unique<PosixSignalQueue>(fds[0]), {}};
}

void ResetInheritedSignals() {
  sigset_t captured;
  sigemptyset(&captured);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&captured, signo);
  sigprocmask(SIG_UNBLOCK, &captured, nullptr);
  signal(SIGCHLD, SIG_DFL);
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGTTOU, SIG_IGN);
}

}  // namespace platform
