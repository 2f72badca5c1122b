// What the tests need to know about the system they run on, and helpers every system's tests
// share.
#pragma once

#include <string>

#include "platform/process.h"

namespace platform::testing {

// True inside Wine, which runs Windows programs on Linux without all of Windows' behaviour:
// tests skip, and say so, what only Windows itself can show.
bool UnderWine();

// Everything a started process prints, until its output ends or fails.
std::string ReadAll(OutputPipe& out);

}  // namespace platform::testing
