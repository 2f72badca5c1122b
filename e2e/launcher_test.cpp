// The launcher as a process: console lines, exit statuses, and the guard and routes on the
// wire.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "expect.h"
#include "harness.h"

namespace e2e {
namespace {

const std::string kLauncher = VK7R_LAUNCHER;

TEST(StartUpTest, BannerCarriesAddressAndAFreshTokenEachRun) {
  Running first = StartLauncher(kLauncher);
  Running second = StartLauncher(kLauncher);
  ASSERT_NE(first.banner.port, 0) << first.process->Stdout();
  ASSERT_NE(second.banner.port, 0) << second.process->Stdout();
  EXPECT_NE(first.banner.token, second.banner.token);
  EXPECT_TRUE(first.banner.addr.starts_with("127.0.0.1:"));
  // The fixed middle of the line is 30 bytes of UTF-8.
  const std::string line = first.process->FirstLine();
  const auto middle_start = line.find(" \xE2\x80\x94");
  EXPECT_EQ(line.find("http://") - middle_start, 30u);
  EXPECT_EQ(line.substr(0, middle_start), "vK7R Config v" + Version());

  Answer page = Exchange(first.banner, Request("GET", "/", first.banner.addr));
  EXPECT_EQ(page.status, 200);
  ExpectSecurityHeaders(page);

  for (Running* r : {&first, &second}) {
    r->process->Signal(SIGTERM);
    EXPECT_EQ(r->process->Wait(), 0);
    EXPECT_EQ(r->process->Stderr(), "");
    EXPECT_EQ(r->process->Stdout(), r->process->FirstLine() + "\n");
  }
}

TEST(StartUpTest, ListensOnIPv6LoopbackInBrackets) {
  Running r = StartLauncher(kLauncher, {"-listen", "[::1]:0"});
  ASSERT_TRUE(r.banner.addr.starts_with("[::1]:")) << r.process->Stdout();
  EXPECT_EQ(r.banner.origin, "http://" + r.banner.addr);
  Answer a = Exchange(r.banner, ApiRequest(r.banner, "/api/shutdown", "{}"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(r.process->Wait(), 0);
}

TEST(StartUpTest, AnyIPv4LoopbackAddressIsServed) {
  struct Case {
    std::string listen, want_addr_prefix;
  };
  const Case cases[] = {
      {"127.0.0.2:0", "127.0.0.2:"},
      {"[::ffff:127.0.0.1]:0", "127.0.0.1:"},  // the mapped form is served as IPv4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    Running r = StartLauncher(kLauncher, {"-listen", c.listen});
    ASSERT_TRUE(r.banner.addr.starts_with(c.want_addr_prefix)) << r.process->Stdout();
    EXPECT_EQ(Exchange(r.banner, Request("GET", "/", r.banner.addr)).status, 200);
    r.process->Signal(SIGTERM);
    EXPECT_EQ(r.process->Wait(), 0);
  }
}

TEST(StartUpTest, RestartsOnTheSamePortRightAfterAStop) {
  Running first = StartLauncher(kLauncher);
  ASSERT_NE(first.banner.port, 0);
  EXPECT_EQ(Exchange(first.banner, ApiRequest(first.banner, "/api/shutdown", "{}")).status, 200);
  EXPECT_EQ(first.process->Wait(), 0);
  Running second = StartLauncher(kLauncher, {"-listen", first.banner.addr});
  EXPECT_EQ(second.banner.addr, first.banner.addr) << second.process->Stderr();
  second.process->Signal(SIGTERM);
  EXPECT_EQ(second.process->Wait(), 0);
}

TEST(StartUpTest, RefusedListenAddressesLogOneLineAndExit1) {
  struct Case {
    std::string listen, message;
  };
  const Case cases[] = {
      {"0.0.0.0:0", "listen must be a loopback IP"},
      {"localhost:0", "listen must be a loopback IP"},
      {"192.168.1.10:0", "listen must be a loopback IP"},
      {"[::ffff:192.168.1.10]:0", "listen must be a loopback IP"},
      {":0", "listen must be a loopback IP"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      // Ports the system's resolver would wrap around or read past blanks.
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: invalid port"},
      {"127.0.0.1:65537", "listen tcp 127.0.0.1:65537: invalid port"},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:  0042", "listen tcp 127.0.0.1:  0042: invalid port"},
      {"[::1]:-1", "listen tcp [::1]:-1: invalid port"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    auto p = Process::Start(kLauncher, {"-listen", c.listen});
    EXPECT_EQ(p->Wait(), 1);
    EXPECT_EQ(p->Stdout(), "");
    EXPECT_TRUE(IsOneLogLine(p->Stderr(), c.message)) << p->Stderr();
  }
}

TEST(StartUpTest, AddressInUseExits1) {
  Running r = StartLauncher(kLauncher);
  ASSERT_NE(r.banner.port, 0);
  auto second = Process::Start(kLauncher, {"-listen", r.banner.addr});
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_NE(second->Stderr().find("in use"), std::string::npos) << second->Stderr();
  r.process->Signal(SIGINT);
  EXPECT_EQ(r.process->Wait(), 0);
}

TEST(StartUpTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int want_status;
    std::string want_in_stderr;
  };
  const Case cases[] = {
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of "},
      {{"-listen"}, 2, "flag needs an argument: -listen\nUsage of "},
      {{"-h"}, 0, "Usage of "},
      {{"--help"}, 0, "-backups string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto p = Process::Start(kLauncher, c.args);
    EXPECT_EQ(p->Wait(), c.want_status);
    EXPECT_EQ(p->Stdout(), "");
    EXPECT_NE(p->Stderr().find(c.want_in_stderr), std::string::npos) << p->Stderr();
  }
}

TEST(StartUpTest, SignalsEndServingQuietly) {
  // SIGHUP: the terminal closing, a termination request like SIGTERM.
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signo);
    // Arguments after the first non-flag are ignored.
    Running r = StartLauncher(kLauncher, {"extra", "-bogus"});
    ASSERT_NE(r.banner.port, 0);
    r.process->Signal(signo);
    EXPECT_EQ(r.process->Wait(5s), 0);
    EXPECT_EQ(r.process->Stderr(), "");
  }
}

class ServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r_ = StartLauncher(kLauncher);
    ASSERT_NE(r_.banner.port, 0);
    b_ = r_.banner;
  }
  void TearDown() override {
    r_.process->Signal(SIGTERM);
    EXPECT_EQ(r_.process->Wait(), 0);
    EXPECT_EQ(r_.process->Stderr(), "");
  }
  Running r_;
  Banner b_;
};

TEST_F(ServingTest, GuardRefusals) {
  const std::string token = "X-Session-Token: " + b_.token + "\r\n";
  std::string near_token = b_.token;
  near_token.back() = near_token.back() == 'A' ? 'B' : 'A';
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string name, request;
    int want_status;
    std::string want_body;
  };
  const Case cases[] = {
      {"host by name", Request("GET", "/", "localhost:" + std::to_string(b_.port)), 403,
       "invalid host\n"},
      {"origin null", Request("GET", "/", b_.addr, "Origin: null\r\n"), 403, "invalid origin\n"},
      {"origin of another port", Request("GET", "/", b_.addr, "Origin: http://127.0.0.1:1\r\n"),
       403, "invalid origin\n"},
      {"api without token", Request("GET", "/api/version", b_.addr), 403, "invalid session\n"},
      {"api with a wrong token",
       Request("POST", "/api/version", b_.addr, "X-Session-Token: x\r\n" + json, "{}"), 403,
       "invalid session\n"},
      // With a body the stop refuses: a token let through shows as 400, and nothing stops.
      {"api with the token's last character changed",
       Request("POST", "/api/shutdown", b_.addr, "X-Session-Token: " + near_token + "\r\n" + json,
               "[]"),
       403, "invalid session\n"},
      {"api with GET", Request("GET", "/api/version", b_.addr, token + json), 405,
       "POST required\n"},
      {"api with a charset",
       Request("POST", "/api/shutdown", b_.addr,
               token + "Content-Type: application/json; charset=utf-8\r\n", "{}"),
       415, "JSON required\n"},
      {"percent-encoded api path", Request("GET", "/%61pi/version", b_.addr), 403,
       "invalid session\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Exchange(b_, c.request);
    EXPECT_EQ(a.status, c.want_status);
    EXPECT_EQ(a.body, c.want_body);
    EXPECT_EQ(a.Header("content-type"), "text/plain; charset=utf-8");
    ExpectSecurityHeaders(a);
  }
}

TEST_F(ServingTest, PagePathsNeedNoToken) {
  struct Case {
    std::string target;
    int want_status;  // 404: past the guard, and no page file by that name
  };
  const Case cases[] = {
      {"/", 200},
      {"/app.js", 200},
      {"/api", 404},
      {"/API/version", 404},
      {"http://" + b_.addr + "/", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // An absolute-form target names the host itself, whatever the Host header says.
    Answer a =
        Exchange(b_, Request("GET", c.target, c.target.starts_with("http") ? "bogus" : b_.addr));
    EXPECT_EQ(a.status, c.want_status);
    ExpectSecurityHeaders(a);
  }
}

TEST_F(ServingTest, UncleanPathsAreRedirectedAndGuardedAgain) {
  Answer a = Exchange(b_, Request("GET", "//api/login", b_.addr));
  EXPECT_EQ(a.status, 307);
  EXPECT_EQ(a.Header("location"), "/api/login");
  ExpectSecurityHeaders(a);

  Answer no_token = Exchange(b_, Request("POST", "/api/x/../login?a=1", b_.addr, "", "{}"));
  EXPECT_EQ(no_token.status, 403);
  EXPECT_EQ(no_token.body, "invalid session\n");

  Answer redirected = Exchange(b_, ApiRequest(b_, "/api/x/../login?a=1", "{}"));
  EXPECT_EQ(redirected.status, 307);
  EXPECT_EQ(redirected.Header("location"), "/api/login?a=1");
}

TEST_F(ServingTest, OversizedHeaderIsRefusedByTheHttpLayer) {
  // The request line and the fields may take 8 KiB together; how far past that the server
  // reads before it refuses is its own affair.
  constexpr std::size_t kLimit = 8192;
  const std::string bare = Request("GET", "/", b_.addr, "X-Pad: \r\n");
  struct Case {
    const char* name;
    std::size_t size;
    int want_status;
  } cases[] = {
      {"at the limit, the blank line included", kLimit, 200},
      {"a kilobyte over", kLimit + 1024, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pad(c.size - bare.size(), 'a');
    const std::string request = Request("GET", "/", b_.addr, "X-Pad: " + pad + "\r\n");
    ASSERT_EQ(request.size(), c.size);
    Answer a = Exchange(b_, request);
    EXPECT_EQ(a.status, c.want_status);
    // Refused before the guard: none of its headers.
    if (c.want_status == 431) {
      EXPECT_EQ(a.Header("cache-control"), "");
    }
  }
}

TEST_F(ServingTest, AKeptAliveConnectionAnswersEachRequestAsAFreshOneWould) {
  // A connection keeps what it built for one answer to build the next: nothing of an earlier
  // answer may show in a later one.
  struct Case {
    std::string name, request;
  };
  const Case cases[] = {
      {"page", Request("GET", "/", b_.addr)},
      {"refused origin", Request("GET", "/", b_.addr, "Origin: null\r\n")},
      {"missing file", Request("GET", "/nothing.js", b_.addr)},
      {"unclean path", Request("GET", "//app.js?x=1", b_.addr)},
      {"api without token", Request("GET", "/api/version", b_.addr)},
      {"page again", Request("GET", "/", b_.addr)},
  };
  Client kept("127.0.0.1", b_.port);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kept.Send(c.request);
    const Answer got = kept.Receive();
    const Answer want = Exchange(b_, c.request);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.headers, want.headers);
    EXPECT_EQ(got.body, want.body);
    ASSERT_FALSE(got.closed);
  }
}

TEST_F(ServingTest, AnUnfinishedHeaderIsCutAtItsTimeLimit) {
  // The limit runs from the start of the request: from the accept for a connection's first
  // request, from its first byte for a later one. The two run side by side.
  Client fresh("127.0.0.1", b_.port);
  Client used("127.0.0.1", b_.port);
  used.Send(Request("GET", "/", b_.addr));
  ASSERT_EQ(used.Receive().status, 200);
  const std::string half = "GET / HTTP/1.1\r\nHost: " + b_.addr + "\r\n";
  fresh.Send(half);
  used.Send(half);
  EXPECT_FALSE(fresh.ClosedWithin(4s));
  EXPECT_FALSE(used.ClosedWithin(1ms));
  EXPECT_TRUE(fresh.ClosedWithin(3s));
  EXPECT_TRUE(used.ClosedWithin(3s));
}

TEST_F(ServingTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Client c("127.0.0.1", b_.port);
  for (int i = 0; i < 3; ++i) {
    c.Send(Request("GET", "/", b_.addr));
    Answer a = c.Receive();
    EXPECT_EQ(a.status, 200);
    EXPECT_FALSE(a.closed);
  }
}

TEST_F(ServingTest, ShutdownRefusesAnyBodyButAnEmptyObject) {
  struct Case {
    std::string body, want_prefix;
  };
  const Case cases[] = {
      {R"({"force":true})", R"({"error":"invalid_request: )"},
      {"", R"({"error":"invalid_request: )"},
      {"{}{}", R"({"error":"invalid_request","result":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = Exchange(b_, ApiRequest(b_, "/api/shutdown", c.body));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.Header("content-type"), "application/json");
    EXPECT_TRUE(a.body.starts_with(c.want_prefix)) << a.body;
    EXPECT_TRUE(a.body.ends_with("}\n")) << a.body;
    ExpectSecurityHeaders(a);
  }
}

TEST_F(ServingTest, BodyOverTheCapIsABadRequestAndClosesTheConnection) {
  struct Case {
    std::string name, path, body, want_body;
  };
  const Case cases[] = {
      {"one byte over, after a value", "/api/shutdown", "{}" + std::string(131072 - 1, ' '),
       R"({"error":"invalid_request","result":null})"
       "\n"},
      {"a first value that runs past the cap", "/api/login",
       R"({"vin":")" + std::string(std::size_t{140} * 1024, 'A') + R"("})",
       R"({"error":"invalid_request: http: request body too large","result":null})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client("127.0.0.1", b_.port);
    client.Send(ApiRequest(b_, c.path, c.body));
    Answer a = client.Receive();
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, c.want_body);
    EXPECT_EQ(a.Header("content-type"), "application/json");
    EXPECT_EQ(a.Header("connection"), "close");
    EXPECT_TRUE(a.closed);
  }
}

TEST_F(ServingTest, AnswerReachesAClientStillSendingAnOverlongBody) {
  Client c("127.0.0.1", b_.port);
  c.Send(ApiRequest(b_, "/api/shutdown", "{}" + std::string(1 << 20, ' ')));
  Answer a = c.Receive();
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(a.body.starts_with(R"({"error":"invalid_request)")) << a.body;
}

// Every other launcher the tests run is built for the stand-in server; this one carries the
// shipped address, which must pass the client's rules. The version route then asks, through a
// proxy that refuses at once so that nothing leaves the machine, and answers 200; an address
// the rules refused would answer 400.
TEST(ShippedBuildTest, ServerAddressPassesTheClientRules) {
  setenv("https_proxy", "http://127.0.0.1:1", 1);
  setenv("no_proxy", "", 1);
  Running r = StartLauncher(kLauncher);
  unsetenv("https_proxy");
  unsetenv("no_proxy");
  ASSERT_NE(r.banner.port, 0);
  Answer a = Exchange(r.banner, ApiRequest(r.banner, "/api/version", "{}"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"current":")" + Version() +
                        R"(","compatible":false,"update_available":false,)"
                        R"("download_url":"https://vk7r.example/downloads/vk7r-config",)"
                        R"("error":"compatibility_unavailable"})"
                        "\n");
  r.process->Signal(SIGTERM);
  EXPECT_EQ(r.process->Wait(), 0);
}

TEST(StopTest, ShutdownAnswersThenTheProcessEndsQuietly) {
  Running r = StartLauncher(kLauncher);
  ASSERT_NE(r.banner.port, 0);
  // A body exactly at the cap is still read whole.
  const std::string body = "{}" + std::string(131072 - 2, ' ');
  Answer a = Exchange(r.banner, ApiRequest(r.banner, "/api/shutdown", body));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"stopped\":true}\n");
  EXPECT_EQ(a.Header("content-type"), "application/json");
  ExpectSecurityHeaders(a);
  EXPECT_EQ(r.process->Wait(), 0);
  EXPECT_EQ(r.process->Stderr(), "");
}

TEST(StopTest, AKeptAliveConnectionDoesNotHoldTheStop) {
  Running r = StartLauncher(kLauncher);
  ASSERT_NE(r.banner.port, 0);
  Client idle("127.0.0.1", r.banner.port);
  idle.Send(Request("GET", "/", r.banner.addr));
  EXPECT_EQ(idle.Receive().status, 200);
  Client silent("127.0.0.1", r.banner.port);  // opened ahead of use, as browsers do

  Client c("127.0.0.1", r.banner.port);
  c.Send(ApiRequest(r.banner, "/api/shutdown", "{}"));
  Answer a = c.Receive();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(r.process->Wait(3s), 0);
  EXPECT_EQ(r.process->Stderr(), "");
}

TEST(StopTest, StopThatRunsOutOfTimeDropsConnectionsAndLogs) {
  Running r = StartLauncher(kLauncher);
  ASSERT_NE(r.banner.port, 0);
  // A request whose body is still coming keeps its connection busy past the stop's 10 s. A
  // first request answered on that connection shows the launcher has taken it up, and the
  // unfinished one is in before the stop is asked for: busy, not idle, when the stop comes.
  Client busy("127.0.0.1", r.banner.port);
  busy.Send(Request("GET", "/", r.banner.addr));
  ASSERT_EQ(busy.Receive().status, 200);
  std::string request = ApiRequest(r.banner, "/api/shutdown", std::string(100, ' '));
  busy.Send(request.substr(0, request.size() - 50));
  Answer a = Exchange(r.banner, ApiRequest(r.banner, "/api/shutdown", "{}"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(r.process->Wait(20s), 0);
  const std::string& log = r.process->Stderr();
  EXPECT_TRUE(IsOneLogLine(log, "context deadline exceeded")) << log;
  EXPECT_EQ(busy.Receive(1s).status, 0);  // cut, not answered
}

}  // namespace
}  // namespace e2e
