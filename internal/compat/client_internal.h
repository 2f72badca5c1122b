// Details of the compatibility client shared with its tests.
#pragma once

#include <chrono>

#include "compat/compat.h"
#include "platform/context.h"

namespace compat::internal {

// How long one version status may take, from asking to the last byte of the answer.
inline constexpr std::chrono::seconds kStatusLimit{10};

// `Client::VersionStatus` with the time limit as a parameter, so that tests of a slow server
// need not wait out `kStatusLimit`.
VersionStatus BuildVersionStatus(const Client& client, const platform::Context& ctx,
                                 platform::Context::Clock::duration limit);

}  // namespace compat::internal
