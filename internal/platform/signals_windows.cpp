#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/signals.h"
#include "platform/win32.h"

namespace platform {
namespace {

// The system calls the handler on a thread of its own, so an ordinary lock will do.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> signal;  // one slot: the first request counts, later ones are absorbed
};
Slot* g_slot = nullptr;  // never destroyed: the handler may run while the process ends

void Put(int signal) {
  {
    std::lock_guard lock(g_slot->mu);
    if (!g_slot->signal) g_slot->signal = signal;
  }
  g_slot->cv.notify_all();
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      Put(kInterrupt);
      return TRUE;
    // Logging off and shutting down reach a console handler only in a program that has not
    // loaded user32 or gdi32 (then Windows sends it window messages instead, which a console
    // program never reads): scripts/test-windows checks that neither is imported.
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      Put(kTerminate);
      // Windows ends the process as soon as a handler returns from these events. Staying
      // here gives the launcher its orderly end (editor terminated, its folder removed, about
      // 2 s at most), which ends the process from the main thread; the system's own grace
      // period (5 s after a close) is the upper bound either way.
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

class WindowsSignalQueue : public SignalQueue {
 public:
  int Wait() override {
    std::unique_lock lock(g_slot->mu);
    g_slot->cv.wait(lock, [] { return g_slot->signal.has_value(); });
    return *g_slot->signal;
  }
};

}  // namespace

Result<std::unique_ptr<SignalQueue>> CaptureSignals() {
  if (g_slot == nullptr) g_slot = new Slot;
  // A parent may have started us with Ctrl+C ignored; the launcher must hear it.
  SetConsoleCtrlHandler(nullptr, FALSE);
  if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) return {nullptr, win32::LastError()};
  return {std::make_unique<WindowsSignalQueue>(), {}};
}

void ResetInheritedSignals() {}

}  // namespace platform
