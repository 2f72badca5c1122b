// What both systems' HTTPS clients decide alike; http_client.cpp holds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"

namespace platform::internal {

// True for the hosts a request reaches directly, never through a proxy: "localhost" in any
// case, and the loopback IP literals of IsLoopbackIp.
bool IsLoopbackHost(std::string_view host);

// The time one request may take: the client's total limit, cut to the context's deadline.
struct RequestLimit {
  std::chrono::steady_clock::duration limit;
  std::int64_t ms;  // the limit in whole milliseconds, rounded up and at least 1
};
// Fails with the context's error (or "deadline exceeded") when no time is left.
Result<RequestLimit> LimitRequest(const Context& ctx,
                                  std::chrono::steady_clock::duration total_limit);

}  // namespace platform::internal
