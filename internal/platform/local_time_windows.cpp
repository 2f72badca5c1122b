/*
 * Converts with localtime_s, which here takes the result before the time.
 */
#include <time.h>

#include "platform/local_time.h"

namespace platform {

std::tm LocalTime(std::time_t t) {
  std::tm out{};
  localtime_s(&out, &t);
  return out;
}

}  // namespace platform
