// The local calendar time, for log lines.
#pragma once

#include <ctime>

namespace platform {

std::tm LocalTime(std::time_t t);

}  // namespace platform
