// Expectations shared by the process-level tests.
#pragma once

#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {

// The four headers the guard puts on every answer, refusals and API answers alike.
inline void ExpectSecurityHeaders(const Answer& a) {
  EXPECT_EQ(a.Header("cache-control"), "no-store");
  EXPECT_EQ(a.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(a.Header("referrer-policy"), "no-referrer");
  EXPECT_EQ(a.Header("content-security-policy"),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
}

}  // namespace e2e
