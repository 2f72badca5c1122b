// Helpers shared by the POSIX implementations of the platform interfaces; only the *_posix.cpp
// and *_linux.cpp files include this header.
#pragma once

#include <cerrno>
#include <utility>

#include "platform/error.h"

namespace platform::posix {

// An errno value as an error whose kind is in the generic category, so that callers can ask
// Error::Is(std::errc::...) of every failure that comes from the system.
Error SystemError(int code = errno);

// Sets aside the descriptors a removal needs (RemoveTree), where it has none yet, so that the
// removal can still walk a tree when the rest of the program has filled the descriptor table.
// MakeTempFolder calls it, so the reserve exists before anything that is to be removed.
void ReserveRemovalDescriptors();

// Owns a file descriptor and closes it when dropped.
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
  void Reset();

 private:
  int fd_;
};

}  // namespace platform::posix
