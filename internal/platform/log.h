// The program's log lines: few, and only for what its user must know.
#pragma once

#include <string_view>

namespace platform {

// Writes "2026/12/15 17:24:19 text" (the local date and time, a space, the text) and a line
// end to standard error.
void LogLine(std::string_view text);

}  // namespace platform
