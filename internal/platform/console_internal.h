// What each system's half of console.h provides; console.cpp holds what both share.
#pragma once

#include <string_view>

#include "platform/error.h"

namespace platform::internal {

enum class Stream { kStdout, kStderr };

// Writes all of `utf8` to the stream, with nothing of the C library's buffers.
Error WriteStream(Stream stream, std::string_view utf8);

}  // namespace platform::internal
