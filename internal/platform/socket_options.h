// Socket settings of the page server that differ between operating systems. Both take the
// socket's native handle (a descriptor on POSIX, a SOCKET on Windows) and ignore failures:
// the socket works without them.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Before binding a listener. On POSIX this allows binding an address whose earlier
// connections still linger in TIME_WAIT, so a restart on a fixed port is not refused. On
// Windows, where that option would let another program take the port over, the listener is
// made exclusive instead (SO_EXCLUSIVEADDRUSE): nobody else can bind its address meanwhile.
void PrepareListener(std::intptr_t native_socket);

// Keeps the socket out of processes the launcher starts, so that a child can neither hold a
// closed listener's port nor keep a browser's connection open.
void KeepFromChildren(std::intptr_t native_socket);

// The system's text for a socket error number (errno on POSIX, a Winsock code on Windows), in
// English where the system has it, as the program's other messages are. (Boost asks Windows
// for the user's interface language.)
std::string SocketErrorText(int code);

// True when `count` more descriptors could be opened now, so that taking one more connection
// still leaves the rest of the process room for its own work (the editor's pipes, the removal
// of its folder). Windows has no small table of handles a local program could fill with
// connections: it answers true.
bool CanOpenMore(int count);

}  // namespace platform
