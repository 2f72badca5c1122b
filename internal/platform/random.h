// The operating system's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <span>

#include "platform/error.h"

namespace platform {

// Fills `out` completely, or returns the source's failure.
Error FillRandom(std::span<std::byte> out);

}  // namespace platform
