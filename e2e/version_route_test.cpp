// "/api/version" end to end: the launcher built for the stand-in configuration server on
// loopback, and that server started by the test. They share one fixed port, so these tests
// never run in parallel with each other.
#include <gtest/gtest.h>
#include <signal.h>

#include "expect.h"
#include "harness.h"

namespace e2e {
namespace {

const std::string kE2eLauncher = VK7R_E2E_LAUNCHER;
const std::string kBadURLLauncher = VK7R_BAD_URL_LAUNCHER;
const std::string kConfigServer = VK7R_CONFIG_SERVER;
const std::string kServerListen = "127.0.0.1:" VK7R_E2E_SERVER_PORT;

std::unique_ptr<Process> StartConfigServer(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"-listen", kServerListen};
  args.insert(args.end(), extra.begin(), extra.end());
  auto p = Process::Start(kConfigServer, args);
  EXPECT_TRUE(p->FirstLine().starts_with("listening on ")) << p->Stderr();
  return p;
}

class VersionRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r_ = StartLauncher(kE2eLauncher);
    ASSERT_NE(r_.banner.port, 0);
  }
  void TearDown() override {
    r_.process->Signal(SIGTERM);
    EXPECT_EQ(r_.process->Wait(), 0);
  }
  Answer Version() { return Exchange(r_.banner, ApiRequest(r_.banner, "/api/version", "{}")); }
  Running r_;
};

TEST_F(VersionRouteTest, CompatibleServer) {
  auto server = StartConfigServer();
  Answer a = Version();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("content-type"), "application/json");
  EXPECT_EQ(a.body, R"({"current":"0.2.4","latest":"0.2.4","server":"0.2.4","compatible":true,)"
                    R"("update_available":false,)"
                    R"("download_url":"https://vk7r.example/downloads/vk7r-config"})"
                    "\n");
  ExpectSecurityHeaders(a);
}

TEST_F(VersionRouteTest, UnreachableServerIsStill200) {
  Answer a = Version();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"current":"0.2.4","compatible":false,"update_available":false,)"
                    R"("download_url":"https://vk7r.example/downloads/vk7r-config",)"
                    R"("error":"compatibility_unavailable"})"
                    "\n");
  ExpectSecurityHeaders(a);
}

// A client that half-closes after its request gets its answer and then the connection ends
// at once, on routes that run inline and on those with a thread of their own, whether the
// end of its input arrives while the route runs or after the answer.
TEST_F(VersionRouteTest, HalfClosedClientIsLetGoAfterItsAnswer) {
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
  auto server = StartConfigServer({"-delay-ms", "5000", "-log-requests"});
  Client slow("127.0.0.1", r_.banner.port);
  slow.Send(ApiRequest(r_.banner, "/api/version", "{}"));
  ASSERT_TRUE(server->WaitForOutput("request GET ")) << server->Stdout();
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
  auto server = StartConfigServer({"-delay-ms", "30000", "-log-requests"});
  Running r = StartLauncher(kE2eLauncher);
  ASSERT_NE(r.banner.port, 0);
  {
    Client c("127.0.0.1", r.banner.port);
    c.Send(ApiRequest(r.banner, "/api/version", "{}"));
    ASSERT_TRUE(server->WaitForOutput("request GET ")) << server->Stdout();
  }  // the page closes its connection while the launcher waits for the server
  // The launcher hangs up on the server in turn, well before the exchange's own 10 s limit.
  EXPECT_TRUE(server->WaitForOutput("hang-up GET ", 5s)) << server->Stdout();
  // Had the exchange gone on, the orderly stop would wait for it, run out of time and log.
  Answer a = Exchange(r.banner, ApiRequest(r.banner, "/api/shutdown", "{}"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(r.process->Wait(), 0);
  EXPECT_EQ(r.process->Stderr(), "");
}

TEST(VersionRouteBadURLTest, DefaultURLThatBreaksTheClientRulesIs400) {
  Running r = StartLauncher(kBadURLLauncher);
  ASSERT_NE(r.banner.port, 0);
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
