// Helpers shared by the Windows implementations of the platform interfaces; only the
// *_windows.cpp files include this header.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <memory>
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

// `path` made absolute, in the \\?\ form (\\?\UNC\ for a share): file functions take it beyond
// MAX_PATH characters and pass it to the file system as it is, so it must be exact (no "." or
// "..", no forward slashes), which GetFullPathNameW sees to. A path already in that form is
// kept.
Result<std::wstring> ExtendedPath(std::wstring_view path);

// A path in the \\?\ form back in the ordinary one.
std::wstring OrdinaryPath(std::wstring_view path);

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

// A security descriptor whose access list grants the current user full access and nobody
// anything else, passed on to what is created inside a folder and not widened by the parent
// folder's entries: for the editor's folder and for the pipe of its output.
Result<SecurityDescriptor> PrivateDescriptor();

// How long Windows lets a console program's handler run after closing its console, logging off
// or shutting down before it ends the program: 5 s, or less where the user's HungAppTimeout or
// WaitToKillAppTimeout (HKCU\Control Panel\Desktop, text in milliseconds) says so.
std::chrono::milliseconds ConsoleEndingAllowance();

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
