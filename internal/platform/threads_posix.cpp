#include <pthread.h>

#include "platform/threads.h"

namespace platform {

void UseOwnThreadStacks() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  // Can fail only for a size below the system's least, which this is far above.
  if (pthread_attr_setstacksize(&attr, kThreadStack) == 0) pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
}

}  // namespace platform
