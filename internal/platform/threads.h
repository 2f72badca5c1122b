// The stack size of the program's threads.
#pragma once

#include <cstddef>

namespace platform {

// The stack every thread made from now on gets (std::thread, and those libraries make), whoever
// makes it: 1 MiB, ample for what any of our threads does and fixed whatever stack limit we
// were started with. (POSIX: threads otherwise take the stack limit, RLIMIT_STACK, as their size;
// a limit of a few KiB would crash the first deep call. Windows: a thread's stack is set when
// the program is linked, so this changes nothing there.) Call it first thing in main, before any
// thread exists.
inline constexpr std::size_t kThreadStack = std::size_t{1} << 20;
void UseOwnThreadStacks();

}  // namespace platform
