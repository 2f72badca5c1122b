#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "platform/console.h"
#include "platform/win32.h"

namespace platform {

namespace {

Error Write(DWORD which, std::string_view utf8) {
  HANDLE out = GetStdHandle(which);
  if (out == INVALID_HANDLE_VALUE) return win32::LastError();
  if (out == nullptr) return {};  // no standard output at all (a detached process)
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) {
    // A console shows characters, not bytes: the wide call is right whatever the code page.
    std::wstring wide = win32::Widen(utf8);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD written = 0;
      const DWORD n = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 16384));
      if (!WriteConsoleW(out, rest.data(), n, &written, nullptr)) return win32::LastError();
      if (written == 0) return Error(std::make_error_code(std::errc::io_error));
      rest.remove_prefix(written);
    }
    return {};
  }
  while (!utf8.empty()) {
    DWORD written = 0;
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(utf8.size(), 1u << 20));
    if (!WriteFile(out, utf8.data(), n, &written, nullptr)) return win32::LastError();
    if (written == 0) return Error(std::make_error_code(std::errc::io_error));
    utf8.remove_prefix(written);
  }
  return {};
}

}  // namespace

Error WriteStdout(std::string_view utf8) {
  std::fflush(stdout);
  return Write(STD_OUTPUT_HANDLE, utf8);
}

Error WriteStderr(std::string_view utf8) {
  std::fflush(stderr);
  return Write(STD_ERROR_HANDLE, utf8);
}

}  // namespace platform
