#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "platform/terminal.h"

namespace platform {
namespace {

bool SameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

class PosixSavedTerminal final : public SavedTerminal {
 public:
  PosixSavedTerminal(int fd, pid_t foreground, const termios& modes)
      : fd_(fd), foreground_(foreground), modes_(modes) {}
  ~PosixSavedTerminal() override { close(fd_); }

  // SIGTTOU is ignored for the whole process, so a background launcher may do both.
  void Restore() override {
    if (foreground_ > 0 && tcgetpgrp(fd_) != foreground_) tcsetpgrp(fd_, foreground_);
    termios now{};
    if (tcgetattr(fd_, &now) == 0 && !SameModes(now, modes_)) tcsetattr(fd_, TCSANOW, &modes_);
  }

 private:
  const int fd_;
  const pid_t foreground_;
  const termios modes_;
};

}  // namespace

std::unique_ptr<SavedTerminal> SaveTerminal() {
  // The controlling terminal, whichever of our streams (if any) lead to it: the one whose
  // keys send us signals.
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  termios modes{};
  if (tcgetattr(fd, &modes) != 0) {
    close(fd);
    return nullptr;
  }
  return std::make_unique<PosixSavedTerminal>(fd, tcgetpgrp(fd), modes);
}

}  // namespace platform
