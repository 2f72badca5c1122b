// Helpers shared by the Windows implementations of the platform interfaces; only the
// *_windows.cpp files include this header.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::win32 {

// UTF-8 to UTF-16 and back; invalid input becomes U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// Appends `arg` to a command line as the C runtime's parser (SplitCommandLine, and
// CommandLineToArgvW) reads it back: quoted when needed, backslashes doubled only where they
// precede a quote.
void AppendQuoted(std::wstring& line, std::wstring_view arg);

// A command line split into arguments by the C runtime's rules (what `main` gets as argv): the
// program's name first, where quotes only group; then arguments separated by blanks, where
// quotes group, a doubled quote inside quotes is one quote, and backslashes count only before
// a quote (each pair gives one; an odd one out makes the quote plain).
std::vector<std::wstring> SplitCommandLine(std::wstring_view line);

// The system's message for `code` (looked up in `module` first when given), without a
// trailing line end, as an error whose kind is the Windows error code.
Error SystemError(DWORD code, HMODULE module = nullptr);
// SystemError(GetLastError()).
Error LastError();

// Before Windows 8 console handles are not kernel handles: they pass to a child through its
// console, and a process's handle list refuses them.
inline bool IsConsolePseudoHandle(HANDLE h) {
  return (reinterpret_cast<std::uintptr_t>(h) & 3) == 3;
}

// Closes a handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (*this) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace platform::win32
