// The program's own lines on standard output and standard error.
//
// Written straight to the system, without the C++ streams: a program that uses none of them
// leaves their locale machinery out, which keeps the Windows programs small.
#pragma once

#include <string_view>

#include "platform/error.h"

namespace platform {

// Writes `utf8` to standard output at once, unbuffered. Into a file or a pipe the bytes go
// exactly as given (no line-end translation). On a Windows console the text is shown as
// characters, whatever the console's code page, so the em dash and Cyrillic letters appear.
Error WriteStdout(std::string_view utf8);
// The same for standard error.
Error WriteStderr(std::string_view utf8);

}  // namespace platform
