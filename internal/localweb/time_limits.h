// How the serving loop's time limits relate to their stated values. Internal to the package.
#pragma once

namespace localweb::internal {

// The connection's time limits (header, whole request, answer, idle) are their stated values
// divided by this. It is 1 in every program but the tests' own build of the package, where the
// limits pass in a fraction of the time, so a test can wait for each of them, the 60 s idle
// limit included.
extern const int kTimeLimitDivisor;

}  // namespace localweb::internal
