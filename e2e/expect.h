// Expectations shared by the process-level tests.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>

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

// `text` is one line of the launcher's log: a local date and time stamp, then `message`.
inline bool IsOneLogLine(const std::string& text, const std::string& message) {
  static const std::regex kStamp("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  return text.size() > 20 && std::regex_match(text.substr(0, 20), kStamp) &&
         text.substr(20) == message + "\n";
}

}  // namespace e2e
