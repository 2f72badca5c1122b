#include <windows.h>

#include "platform/test_support.h"

namespace platform::testing {

bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace platform::testing
