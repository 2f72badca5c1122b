#include <winsock2.h>
// winsock2.h first: windows.h would otherwise bring in the old winsock.h.
#include <windows.h>

#include "platform/socket_options.h"
#include "platform/win32.h"

namespace platform {

void PrepareListener(std::intptr_t native_socket) {
  // Without it, a program that sets SO_REUSEADDR could bind the page's address too and take
  // over its connections; with it, nobody else can bind the address while the launcher serves.
  BOOL on = TRUE;
  setsockopt(static_cast<SOCKET>(native_socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&on), sizeof on);
}

void KeepFromChildren(std::intptr_t native_socket) {
  SetHandleInformation(reinterpret_cast<HANDLE>(native_socket), HANDLE_FLAG_INHERIT, 0);
}

std::string SocketErrorText(int code) {
  return win32::SystemError(static_cast<DWORD>(code)).Text();
}

bool CanOpenMore(int) { return true; }

}  // namespace platform
