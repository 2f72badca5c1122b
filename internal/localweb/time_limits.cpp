/*
 * Keeps the time limits at full length.
 */
#include "localweb/time_limits.h"

namespace localweb::internal {

// The header's extern gives this const external linkage.
const int kTimeLimitDivisor = 1;

}  // namespace localweb::internal
