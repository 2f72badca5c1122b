#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/signals.h"
#include "platform/win32.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// What a console handler has after closing the console, logging off or shutting down, at
// most: the system ends the process when the handler returns, or when its time-out has
// passed. That is 5 s for closing the console; the user's settings may make it shorter.
constexpr std::chrono::milliseconds kLongestEndingAllowance = 5s;

// A time-out setting of the user's, in milliseconds; nothing when it is not set, or not a
// positive number.
std::optional<std::chrono::milliseconds> DesktopTimeout(const wchar_t* name) {
  wchar_t text[32];
  DWORD size = sizeof text;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", name, RRF_RT_REG_SZ, nullptr, text,
                   &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::uint64_t ms = 0;
  const wchar_t* p = text;
  for (; *p >= L'0' && *p <= L'9' && ms < 1'000'000'000; ++p) ms = ms * 10 + (*p - L'0');
  if (p == text || *p != L'\0' || ms == 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// The system calls the handler on a thread of its own, so an ordinary lock will do.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ConsoleEvent> events;
};
Queue* g_queue = nullptr;  // never destroyed: the handler may run while the process ends

void Put(ConsoleEvent event) {
  {
    std::lock_guard lock(g_queue->mu);
    g_queue->events.push_back(event);
  }
  g_queue->cv.notify_all();
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      Put({.signal = kInterrupt, .deadline = {}});
      return TRUE;
    // Logging off and shutting down reach a console handler only in a program that has not
    // loaded user32 or gdi32 (then Windows sends it window messages instead, which a console
    // program never reads): scripts/test-windows checks that neither is imported.
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The deadline counts from now, the moment the system started its clock.
      Put({.signal = kTerminate,
           .deadline = std::chrono::steady_clock::now() + win32::ConsoleEndingAllowance()});
      // Windows ends the process as soon as a handler returns from these events. Staying
      // here gives the launcher its orderly end (editor terminated, its folder removed),
      // which ends the process from the main thread before the deadline; the system's own
      // time-out is the upper bound either way.
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

class WindowsSignalQueue : public SignalQueue {
 public:
  ConsoleEvent Wait() override {
    std::unique_lock lock(g_queue->mu);
    g_queue->cv.wait(lock, [] { return !g_queue->events.empty(); });
    ConsoleEvent event = g_queue->events.front();
    g_queue->events.pop_front();
    return event;
  }
};

}  // namespace

std::chrono::milliseconds win32::ConsoleEndingAllowance() {
  // Windows versions differ in which of the two applies to which event: the shortest is the one
  // to keep.
  std::chrono::milliseconds allowance = kLongestEndingAllowance;
  for (const wchar_t* name : {L"HungAppTimeout", L"WaitToKillAppTimeout"}) {
    if (auto timeout = DesktopTimeout(name)) allowance = std::min(allowance, *timeout);
  }
  return allowance;
}

Result<std::unique_ptr<SignalQueue>> CaptureSignals() {
  if (g_queue == nullptr) g_queue = new Queue;
  // A parent may have started us with Ctrl+C ignored; the launcher must hear it.
  SetConsoleCtrlHandler(nullptr, FALSE);
  if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) return {nullptr, win32::LastError()};
  return {std::make_unique<WindowsSignalQueue>(), {}};
}

void ResetInheritedSignals() {}

}  // namespace platform
