// What the Windows tests check about the system's objects.
#pragma once

#include <string>

namespace platform::testing {

// Checks (as GoogleTest expectations) that the access list of the file or folder `path` has
// one entry, for the current user, and nothing inherited from the folder it is in.
void ExpectOnlyCurrentUser(const std::wstring& path);

}  // namespace platform::testing
