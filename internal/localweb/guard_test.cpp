/*
 * Checks which requests Guard lets through and how SplitHostPort cuts an address, without opening
 * a socket. Each guard case takes a request that would pass, alters it, and compares the status,
 * body and headers that Guard leaves in a fresh ResponseWriter. The expected body names the check
 * that refused, so cases with two faults also pin the order of the checks: host, origin, token,
 * method, content type. The address cases compare the host and port, or expect an error.
 */
#include <gtest/gtest.h>

#include "localweb/server.h"

namespace localweb {
namespace {

constexpr std::string_view kAddr = "127.0.0.1:5000";
constexpr std::string_view kToken = "tok3n-tok3n-tok3n-tok3n-tok3n-tok3n-tok3n";

// Guard asks the listener for nothing but Addr(), so a fixed string will do. Addr() returns a
// reference, which is why the text is a member.
class FixedListener : public Listener {
 public:
  const std::string& Addr() const override { return addr_; }
  void Close() override {}

 private:
  std::string addr_{kAddr};
};

// Origin is built from the address the listener reports, so a request can satisfy the host and
// origin checks together. ServeUntil casts the listener to TcpListener, so this server must not be
// passed through it.
std::unique_ptr<Server> MakeServer() {
  auto s = std::make_unique<Server>();
  s->Listener = std::make_unique<FixedListener>();
  s->Token = std::string(kToken);
  s->Origin = "http://" + std::string(kAddr);
  s->URL = s->Origin + "/#" + s->Token;
  return s;
}

// The header order matters: cases reach the token as headers[0] or begin(), and the content type
// as headers[1] or the last entry.
Request ApiRequest() {
  Request r;
  r.method = "POST";
  r.path = "/api/version";
  r.host = std::string(kAddr);
  r.headers = {{"X-Session-Token", std::string(kToken)}, {"Content-Type", "application/json"}};
  return r;
}

TEST(GuardTest, ChecksInOrder) {
  struct Case {
    std::string name;
    std::function<void(Request&)> change;
    int want_status;  // 0: passes
    std::string want_body;
  };
  const Case cases[] = {
      {"api request passes", [](Request&) {}, 0, ""},
      {"host localhost", [](Request& r) { r.host = "localhost:5000"; }, 403, "invalid host\n"},
      {"host without port", [](Request& r) { r.host = "127.0.0.1"; }, 403, "invalid host\n"},
      {"origin null",
       [](Request& r) {
         // The text "null" is not empty, so it is compared with the server's origin like any other
         // value and refused.
         r.headers.push_back({"Origin", "null"});
       },
       403, "invalid origin\n"},
      {"origin other port",
       [](Request& r) {
         r.headers.push_back({"Origin", "http://127.0.0.1:5001"});
       },
       403, "invalid origin\n"},
      {"origin own",
       [](Request& r) {
         r.headers.push_back({"origin", "http://127.0.0.1:5000"});
       },
       0, ""},
      {"first of two origins counts",
       [](Request& r) {
         // Header returns the first match, so the "null" behind it is never compared.
         r.headers.push_back({"Origin", "http://127.0.0.1:5000"});
         r.headers.push_back({"Origin", "null"});
       },
       0, ""},
      {"origin empty",
       [](Request& r) {
         r.headers.push_back({"Origin", ""});
       },
       0, ""},
      {"bad host beats bad origin",
       [](Request& r) {
         r.host = "x";
         r.headers.push_back({"Origin", "null"});
       },
       403, "invalid host\n"},
      {"no token",
       [](Request& r) {
         // The missing token reads as empty text and fails on length. GET alone would give 405, so
         // a 403 here shows that the token is judged before the method.
         r.headers.erase(r.headers.begin());
         r.method = "GET";
       },
       403, "invalid session\n"},
      {"a wrong token ahead of the right one",
       [](Request& r) {
         r.headers.insert(r.headers.begin(), {"X-Session-Token", "x"});
       },
       403, "invalid session\n"},
      {"token other case", [](Request& r) { r.headers[0].second[0] = 'T'; }, 403,
       "invalid session\n"},
      {"token one short", [](Request& r) { r.headers[0].second.pop_back(); }, 403,
       "invalid session\n"},
      // A check that stopped early, at a prefix or half the length, would let this through.
      {"token differs in its last character", [](Request& r) { r.headers[0].second.back() = 'x'; },
       403, "invalid session\n"},
      {"get on api", [](Request& r) { r.method = "GET"; }, 405, "POST required\n"},
      {"post in lower case", [](Request& r) { r.method = "post"; }, 405, "POST required\n"},
      // A plain GET carries no body type: the method must be judged before the type.
      {"get without a content type",
       [](Request& r) {
         r.method = "GET";
         r.headers.pop_back();
       },
       405, "POST required\n"},
      {"json with charset",
       [](Request& r) { r.headers[1].second = "application/json; charset=utf-8"; }, 415,
       "JSON required\n"},
      {"json in capitals", [](Request& r) { r.headers[1].second = "APPLICATION/JSON"; }, 415,
       "JSON required\n"},
      {"no content type", [](Request& r) { r.headers.pop_back(); }, 415, "JSON required\n"},
      {"page needs no token",
       [](Request& r) {
         r.path = "/";
         r.method = "GET";
         r.headers.clear();
       },
       0, ""},
      {"/api is not an api path",
       [](Request& r) {
         // Without the closing slash the path lacks the "/api/" prefix, so token, method and type
         // go unchecked; host and origin still count.
         r.path = "/api";
         r.headers.clear();
       },
       0, ""},
      {"/API/version is not an api path",
       [](Request& r) {
         // The prefix is compared by exact case, as Mux::Find compares whole paths, so this
         // spelling does not match a route registered as "/api/version".
         r.path = "/API/version";
         r.headers.clear();
       },
       0, ""},
  };
  const std::unique_ptr<Server> server = MakeServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = ApiRequest();
    c.change(r);
    ResponseWriter w;
    // A planted length that no refusal body has: Refuse must drop it, or the answer would announce
    // 99 bytes and carry fewer.
    w.SetHeader("Content-Length", "99");
    const bool passed = server->Guard(r, w);
    // Guard sets these before its first check, so they are expected on refusals and passes alike.
    EXPECT_EQ(w.GetHeader("Cache-Control"), "no-store");
    EXPECT_EQ(w.GetHeader("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.GetHeader("Referrer-Policy"), "no-referrer");
    // The policy is two joined literals of 79 characters each; any edit that changes its length
    // must change this number too.
    EXPECT_EQ(w.GetHeader("Content-Security-Policy").size(), 158u);
    if (c.want_status == 0) {
      EXPECT_TRUE(passed);
      EXPECT_EQ(w.body(), "");
      continue;
    }
    EXPECT_FALSE(passed);
    EXPECT_EQ(w.status(), c.want_status);
    EXPECT_EQ(w.body(), c.want_body);
    EXPECT_EQ(w.GetHeader("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.GetHeader("Content-Length"), "");
    // Only a refused method says which methods would do.
    EXPECT_EQ(w.GetHeader("Allow"), c.want_status == 405 ? "POST" : "");
  }
}

TEST(SplitHostPortTest, Table) {
  struct Case {
    std::string in;
    std::string host, port;  // when no error
    bool fails;
  };
  // In "::1:80" the last colon splits off "80" and leaves "::1", whose own colons make it fail:
  // IPv6 needs brackets. In "[::1]]:80" the first ']' is at 4 and the last colon at 6, not 5, so
  // it fails as well.
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1", "0", false},
      {"[::1]:8080", "::1", "8080", false},
      {":80", "", "80", false},
      {"127.0.0.1:", "127.0.0.1", "", false},
      {"127.0.0.1", "", "", true},
      {"::1:80", "", "", true},
      {"[::1]", "", "", true},
      {"[::1:80", "", "", true},
      {"[::1]x:80", "", "", true},
      {"[::1]]:80", "", "", true},
      {"a[b:80", "", "", true},
  };
  for (const Case& c : cases) {
    std::string host, port;
    platform::Error err = SplitHostPort(c.in, &host, &port);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.in << ": " << err.Text();
    // SplitHostPort writes its outputs only on success, so after an error there is nothing to
    // compare.
    if (!c.fails) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    }
  }
}

}  // namespace
}  // namespace localweb
