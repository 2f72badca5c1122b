#include "platform/threads.h"

namespace platform {

// The stack size comes from the program's header (the linker's default, 2 MiB reserved), not
// from anything the starting process can change.
void UseOwnThreadStacks() {}

}  // namespace platform
