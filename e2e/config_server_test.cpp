// The stand-in configuration server itself: what it serves unless told otherwise, and the flag
// values it refuses.
#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

const std::string kUsage =
    "usage: vk7r-config-server [-listen host:port] [-policy file] [-delay-ms N] "
    "[-log-requests]\n";

// A launcher of the same build is compatible with it because it serves the built-in policy as
// it was built in, not a copy that a release bump could leave behind.
TEST(ConfigServerTest, ServesTheBuiltInPolicyByDefault) {
  auto server = ConfigServer::Start();
  ASSERT_TRUE(server);
  const std::string& addr = server->Address();
  Client c("127.0.0.1", std::stoi(addr.substr(addr.rfind(':') + 1)));
  ASSERT_TRUE(c.Connected());
  c.Send(Request("GET", "/api/vk7r-config/v1/version", addr));
  Answer a = c.Receive();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("content-type"), "application/json");
  EXPECT_EQ(a.body, BuiltInPolicy());
}

TEST(ConfigServerTest, MalformedFlagValuesGetTheUsageLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"delay not a number", {"-delay-ms", "x"}},
      {"delay empty", {"-delay-ms", ""}},
      {"delay negative", {"-delay-ms", "-1"}},
      {"delay with a sign", {"-delay-ms", "+5"}},
      {"delay with a unit", {"-delay-ms", "5ms"}},
      {"delay past any clock", {"-delay-ms", "99999999999999999999"}},
      {"listen without a port", {"-listen", "127.0.0.1"}},
      {"listen with an empty port", {"-listen", "127.0.0.1:"}},
      {"listen port not a number", {"-listen", "127.0.0.1:x"}},
      {"listen port out of range", {"-listen", "127.0.0.1:65536"}},
      {"listen host a name", {"-listen", "localhost:0"}},
      {"listen IPv6 without brackets", {"-listen", "::1:0"}},
      {"listen stray bracket", {"-listen", "[::1:0"}},
      {"flag without its value", {"-delay-ms"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Process::Start(VK7R_CONFIG_SERVER, c.args);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(5s), 2);
    EXPECT_EQ(p->Stdout(), "");
    EXPECT_EQ(p->Stderr(), kUsage);
  }
}

}  // namespace
}  // namespace e2e
