#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/posix.h"
#include "platform/signals.h"

namespace platform {
namespace {

using posix::SystemError;

// The write end of the self-pipe; the handlers may only make async-signal-safe calls.
int g_signal_pipe = -1;

void Queue(int signo) {
  const int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signo);
  // A full pipe already holds enough wake-ups; dropping this one loses nothing.
  [[maybe_unused]] ssize_t n = write(g_signal_pipe, &byte, 1);
  errno = saved;
}

extern "C" void OnSignal(int signo) { Queue(signo); }

// The signals a fault raises (a bad address, a bad instruction, abort) also end the process
// by default. The process's own fault must take its course (the faulting instruction runs
// again and the fault's own handling, the system's or a sanitizer's, takes over; a trap and a
// refused system call resume after the instruction instead, so they are raised again); the
// same signal sent by another process is a request to end like any other.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS};
struct sigaction g_before_fault[std::size(kFaultSignals)];

extern "C" void OnFaultSignal(int signo, siginfo_t* info, void*) {
  // Zero and below: sent by kill, sigqueue or tgkill; above: raised by the kernel for a fault.
  if (info->si_code <= 0) {
    Queue(signo);
    return;
  }
  for (std::size_t i = 0; i < std::size(kFaultSignals); ++i) {
    if (kFaultSignals[i] == signo) sigaction(signo, &g_before_fault[i], nullptr);
  }
  // Pending until this handler returns, then handled as it was before.
  if (signo == SIGTRAP || signo == SIGSYS) raise(signo);
}

// Every signal whose default ends the process, but for the faults above and the two that
// cannot be caught (SIGKILL, SIGSTOP): each ends the service in order, so that no editor is
// left running unwatched with its folder. Ctrl+C and Ctrl+\ are the terminal's two interrupt
// keys; the terminal closing sends SIGHUP, the same request as closing the console window on
// Windows. The editor runs in a process group of its own, so none of them reaches it from the
// terminal. The others have no meaning to the launcher: whoever sends one (a timer a parent
// left armed across exec, a process the editor left behind) wants it ended, and the default
// would end it without the editor.
std::vector<int> EndingSignals() {
  std::vector<int> signals = {SIGINT,  SIGQUIT,   SIGTERM, SIGHUP,  SIGUSR1, SIGUSR2,
                              SIGALRM, SIGVTALRM, SIGPROF, SIGPOLL, SIGXCPU};
#ifdef SIGPWR
  signals.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) signals.push_back(signo);
  return signals;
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
      if (n == 1) {
        const bool interrupt = byte == SIGINT || byte == SIGQUIT;
        return {.signal = interrupt ? kInterrupt : kTerminate, .deadline = {}};
      }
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
  for (int signo : EndingSignals()) {
    if (sigaction(signo, &sa, nullptr) != 0) return {nullptr, SystemError()};
  }
  struct sigaction fault = {};
  fault.sa_sigaction = OnFaultSignal;
  sigemptyset(&fault.sa_mask);
  fault.sa_flags = SA_RESTART | SA_SIGINFO;
  for (std::size_t i = 0; i < std::size(kFaultSignals); ++i) {
    if (sigaction(kFaultSignals[i], &fault, &g_before_fault[i]) != 0) {
      return {nullptr, SystemError()};
    }
  }
  return {std::make_unique<PosixSignalQueue>(fds[0]), {}};
}

void ResetInheritedSignals() {
  sigset_t captured;
  sigemptyset(&captured);
  for (int signo : EndingSignals()) sigaddset(&captured, signo);
  for (int signo : kFaultSignals) sigaddset(&captured, signo);
  pthread_sigmask(SIG_UNBLOCK, &captured, nullptr);
  signal(SIGCHLD, SIG_DFL);
  // A write to a pipe or a connection whose reader has gone fails with its error, which the
  // writer handles, instead of ending the program; likewise a write past the file size limit.
  // The editor gets both back at their defaults.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGTTOU, SIG_IGN);
}

}  // namespace platform
