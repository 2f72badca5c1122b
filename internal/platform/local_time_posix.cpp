/*
 * Converts with localtime_r, which writes to the caller's own tm.
 */
#include "platform/local_time.h"

namespace platform {

std::tm LocalTime(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

}  // namespace platform
