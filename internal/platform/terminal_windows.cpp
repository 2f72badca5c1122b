#include <windows.h>

#include "platform/terminal.h"

namespace platform {
namespace {

// The programs we start share our console. Its input mode is the part that matters: with
// processed input turned off, Ctrl+C arrives as a key instead of as Ctrl+C.
class WindowsSavedTerminal final : public SavedTerminal {
 public:
  WindowsSavedTerminal(HANDLE input, DWORD mode) : input_(input), mode_(mode) {}
  ~WindowsSavedTerminal() override { CloseHandle(input_); }

  void Restore() override {
    DWORD now = 0;
    if (GetConsoleMode(input_, &now) && now != mode_) SetConsoleMode(input_, mode_);
  }

 private:
  const HANDLE input_;
  const DWORD mode_;
};

}  // namespace

std::unique_ptr<SavedTerminal> SaveTerminal() {
  // The console's own input, whatever our standard input is; not inherited.
  HANDLE input =
      CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return nullptr;
  DWORD mode = 0;
  if (!GetConsoleMode(input, &mode)) {
    CloseHandle(input);
    return nullptr;
  }
  return std::make_unique<WindowsSavedTerminal>(input, mode);
}

}  // namespace platform
