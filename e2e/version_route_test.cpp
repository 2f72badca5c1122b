// "/api/version" end to end: the launcher built for the stand-in configuration server on
// loopback, and that server started by the test on a free port.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "expect.h"
#include "harness.h"
#include "release/release.h"

namespace e2e {
namespace {

const std::string kE2eLauncher = VK7R_E2E_LAUNCHER;
const std::string kShippedLauncher = VK7R_SHIPPED_LAUNCHER;
const std::string kBadURLLauncher = VK7R_BAD_URL_LAUNCHER;

// What a launcher of this build answers when its server serves the built-in policy.
std::string CompatibleAnswer() {
  const release::Policy p = release::Current();
  return R"({"current":")" + Version() + R"(","latest":")" + p.LatestLauncher + R"(","server":")" +
         p.Version + R"(","compatible":true,"update_available":false,)" + R"("download_url":")" +
         p.DownloadURL + "\"}\n";
}

std::string UnavailableAnswer() {
  return R"({"current":")" + Version() + R"(","compatible":false,"update_available":false,)" +
         R"("download_url":")" + release::Current().DownloadURL +
         R"(","error":"compatibility_unavailable"})" + "\n";
}

// The launcher is started after the server its test wants (if any), which it asks.
class VersionRouteTest : public ::testing::Test {
 protected:
  void StartLauncherHere(const std::string& program = kE2eLauncher) {
    r_ = StartLauncher(program);
    ASSERT_TRUE(Started(r_));
  }
  void TearDown() override {
    if (!r_.process) return;
    r_.process->Signal(SIGTERM);
    EXPECT_EQ(r_.process->Wait(), 0);
  }
  Answer Version() { return Exchange(r_.banner, ApiRequest(r_.banner, "/api/version", "{}")); }
  Running r_;
};

TEST_F(VersionRouteTest, CompatibleServer) {
  auto server = ConfigServer::Start();
  ASSERT_TRUE(server);
  ASSERT_NO_FATAL_FAILURE(StartLauncherHere());
  Answer a = Version();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("content-type"), "application/json");
  EXPECT_EQ(a.body, CompatibleAnswer());
  ExpectSecurityHeaders(a);
}

TEST_F(VersionRouteTest, UnreachableServerIsStill200) {
  ASSERT_NO_FATAL_FAILURE(StartLauncherHere());
  Answer a = Version();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, UnavailableAnswer());
  ExpectSecurityHeaders(a);
}

// The address a test build is told at run time never reaches the shipped build, which asks
// its built-in server (out of reach from the tests) whatever its environment says.
TEST_F(VersionRouteTest, ShippedLauncherIgnoresTheTestServerSetting) {
  auto server = ConfigServer::Start({"-log-requests"});
  ASSERT_TRUE(server);
  ASSERT_NO_FATAL_FAILURE(StartLauncherHere(kShippedLauncher));
  Answer a = Version();
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find(R"("compatible":false)"), std::string::npos) << a.body;
  EXPECT_FALSE(server->Program().WaitForOutput("request ", 500ms)) << server->Program().Stdout();
}

// A client that half-closes after its request gets its answer and then the connection ends
// at once, on routes that run inline and on those with a thread of their own, whether the
// end of its input arrives while the route runs or after the answer.
TEST_F(VersionRouteTest, HalfClosedClientIsLetGoAfterItsAnswer) {
  ASSERT_NO_FATAL_FAILURE(StartLauncherHere());
  struct Case {
    std::string name, request;
    int want_status;
  };
  const Case cases[] = {
      {"version", ApiRequest(r_.banner, "/api/version", "{}"), 200},
      {"page file", Request("GET", "/no-such-file", r_.banner.addr), 404},
      {"refused stop", ApiRequest(r_.banner, "/api/shutdown", "[]"), 400},
  };
  for (const Case& c : cases) {
    for (const bool before_answer : {true, false}) {
      SCOPED_TRACE(c.name + (before_answer ? ", end of input before the answer" : ", after"));
      Client client("127.0.0.1", r_.banner.port);
      client.Send(c.request);
      if (before_answer) client.ShutdownWrite();
      Answer a = client.Receive();
      EXPECT_EQ(a.status, c.want_status);
      ExpectSecurityHeaders(a);
      if (!before_answer) client.ShutdownWrite();
      EXPECT_TRUE(a.closed || client.ClosedWithin(2s));
    }
  }
}

TEST_F(VersionRouteTest, AWaitingRouteHoldsUpNobodyElse) {
  auto server = ConfigServer::Start({"-delay-ms", "5000", "-log-requests"});
  ASSERT_TRUE(server);
  ASSERT_NO_FATAL_FAILURE(StartLauncherHere());
  Client slow("127.0.0.1", r_.banner.port);
  slow.Send(ApiRequest(r_.banner, "/api/version", "{}"));
  ASSERT_TRUE(server->Program().WaitForOutput("request GET ")) << server->Program().Stdout();
  // The page and another API call on other connections are answered meanwhile.
  Answer page = Exchange(r_.banner, Request("GET", "/", r_.banner.addr));
  Answer api = Exchange(r_.banner, ApiRequest(r_.banner, "/api/shutdown", "[]"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(api.status, 400);
  // Had they waited for the slow route, its answer would have been written ahead of theirs.
  EXPECT_EQ(slow.Receive(0ms).status, 0) << "the slow answer came first";
  Answer slow_answer = slow.Receive();
  EXPECT_EQ(slow_answer.status, 200);
  EXPECT_NE(slow_answer.body.find(R"("compatible":true)"), std::string::npos) << slow_answer.body;
}

TEST(VersionRouteStopTest, ClientGoingAwayEndsTheServerExchange) {
  auto server = ConfigServer::Start({"-delay-ms", "30000", "-log-requests"});
  ASSERT_TRUE(server);
  Running r = StartLauncher(kE2eLauncher);
  ASSERT_TRUE(Started(r));
  {
    Client c("127.0.0.1", r.banner.port);
    c.Send(ApiRequest(r.banner, "/api/version", "{}"));
    ASSERT_TRUE(server->Program().WaitForOutput("request GET ")) << server->Program().Stdout();
  }  // the page closes its connection while the launcher waits for the server
  // The launcher hangs up on the server in turn, well before the exchange's own 10 s limit.
  EXPECT_TRUE(server->Program().WaitForOutput("hang-up GET ", 5s)) << server->Program().Stdout();
  // Had the exchange gone on, the orderly stop would wait for it, run out of time and log.
  Answer a = Exchange(r.banner, ApiRequest(r.banner, "/api/shutdown", "{}"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(r.process->Wait(), 0);
  EXPECT_EQ(r.process->Stderr(), "");
}

TEST(VersionRouteBadURLTest, DefaultURLThatBreaksTheClientRulesIs400) {
  Running r = StartLauncher(kBadURLLauncher);
  ASSERT_TRUE(Started(r));
  Answer a = Exchange(r.banner, ApiRequest(r.banner, "/api/version", "{}"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(
      a.body,
      R"j({"error":"server must use HTTPS (HTTP is allowed only on loopback)","result":null})j"
      "\n");
  ExpectSecurityHeaders(a);
  r.process->Signal(SIGTERM);
  EXPECT_EQ(r.process->Wait(), 0);
}

}  // namespace
}  // namespace e2e
