// What the tests need to know about the system they run on.
#pragma once

namespace platform::testing {

// True inside Wine, which runs Windows programs on Linux without all of Windows' behaviour:
// tests skip, and say so, what only Windows itself can show.
bool UnderWine();

}  // namespace platform::testing
