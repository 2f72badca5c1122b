/*
 * Tells whether a host is this machine, and turns a client's total limit plus a context's deadline
 * into one positive time budget or an error.
 */
#include <algorithm>
#include <optional>

#include "platform/http_client_internal.h"
#include "platform/loopback.h"

namespace platform::internal {

bool IsLoopbackHost(std::string_view host) {
  constexpr std::string_view kLocalhost = "localhost";
  // Folds ASCII letters only, so the locale plays no part.
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  if (std::equal(host.begin(), host.end(), kLocalhost.begin(), kLocalhost.end(),
                 [&](char a, char b) { return lower(a) == lower(b); })) {
    return true;
  }
  return IsLoopbackIp(host);
}

Result<RequestLimit> LimitRequest(const Context& ctx,
                                  std::chrono::steady_clock::duration total_limit) {
  using Clock = std::chrono::steady_clock;
  Clock::duration limit = total_limit;
  if (std::optional<Clock::time_point> deadline = ctx.Deadline()) {
    limit = std::min(limit, *deadline - Clock::now());
  }
  if (limit <= Clock::duration::zero()) {
    // The deadline can pass before the context itself reports an error, and a total limit of zero
    // leaves the context without one.
    Error err = ctx.Err();
    return {{}, err ? err : Error(make_error_code(ContextErrc::kDeadlineExceeded))};
  }
  // Rounding up keeps 0.3 ms from becoming 0, which curl reads as no limit.
  const std::int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  return {{.limit = limit, .ms = std::max<std::int64_t>(ms, 1)}, {}};
}

}  // namespace platform::internal
