// Trees for the POSIX tests and benchmarks of the removal.
#pragma once

#include <string>

namespace platform::testing {

// Makes a chain of `depth` nested folders "d" in the folder `root`, without a path that grows
// with it (so any depth can be made), and returns a descriptor of the deepest, which the
// caller closes; -1 when a level could not be made.
int MakeChain(const std::string& root, int depth);

}  // namespace platform::testing
