/*
 * Runs IsLoopbackIp over a table of literals and near misses, and prints the literal when a result
 * differs.
 */
#include "platform/loopback.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(LoopbackTest, OnlyLoopbackIpLiterals) {
  struct Case {
    const char* literal;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"126.255.255.255", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"::1", true},
      {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::2", false},
      {"::", false},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:127.1.2.3]", true},
      {"::ffff:7f00:1", true},
      {"::ffff:128.0.0.1", false},
      {"::127.0.0.1", false},  // IPv4-compatible, not mapped: another address
      {"[127.0.0.1]", false},
      {"[::1", false},
      {"::1]", false},
      {"::1%lo", false},
      {"localhost", false},
      {"127.1", false},
      {"2130706433", false},
      {"0x7f.0.0.1", false},
      {"127.0.0.01", false},
      {" 127.0.0.1", false},
      {"127.0.0.1 ", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackIp(c.literal), c.want) << c.literal;
}

}  // namespace
}  // namespace platform
