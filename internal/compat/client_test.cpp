/*
 * Drives the compatibility client against fake servers and compares whole results, from the base
 * URL it is given to the JSON text of its status; the last two tests work the HTTP client beneath
 * it directly. A test maps request targets to raw answers, starts a server with them, builds a
 * client on the server's URL and matches the outcome against a text. One helper writes the
 * policies the servers send and another fills the running version into the expected texts, so most
 * rows need no edit when the version moves. Proxy variables belong to the whole process: they are
 * cleared before the first test, and a test that sets them has to clear them again.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "compat/client_internal.h"
#include "compat/compat.h"
#include "compat/fake_server.h"
#include "platform/context.h"
#include "platform/http_client.h"
#include "release/release.h"

namespace compat {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both spellings, since programs differ in which one they read; libcurl, for one, takes the plain
// HTTP variable in lower case only. The clearing before the tests and `ScopedProxy` both walk this
// list, so a name added here is covered in both.
constexpr const char* kProxyVariables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
// Kept apart because these hold hosts to reach directly, not a proxy address, so `ScopedProxy`
// must not set them. They still have to be cleared: an inherited "localhost" entry could send the
// proxy test's "other host" row straight to its target.
constexpr const char* kNoProxyVariables[] = {"no_proxy", "NO_PROXY"};

// The machine's proxy settings must not decide whether these tests pass; the one test that
// is about proxies sets its own.
class NoProxyEnvironment : public ::testing::Environment {
 public:
  // GoogleTest calls this once before the first test of the program, not before each one. Nothing
  // puts the variables back afterwards.
  void SetUp() override {
    for (const char* name : kProxyVariables) unsetenv(name);
    for (const char* name : kNoProxyVariables) unsetenv(name);
  }
};
// The variable exists only so that its initializer runs before `main` starts the tests; nothing
// reads it. GoogleTest owns the environment from here on, so it must not be deleted.
[[maybe_unused]] ::testing::Environment* const kNoProxy =
    ::testing::AddGlobalTestEnvironment(new NoProxyEnvironment);

// What a client asks for when its base is "/api/vk7r-config" with or without the final slash. The
// fake servers look answers up by this target, so a test with another base path needs another key.
constexpr std::string_view kVersionPath = "/api/vk7r-config/v1/version";
// A status carries this address only after a policy was accepted; until then it carries the
// built-in one. The expected texts below spell it out again, so the two have to change together.
constexpr std::string_view kServerDownload = "https://downloads.vk7r.example/launcher";

// A server policy: the members of a valid, compatible one, with `changes` applied. A change
// gives a member's raw JSON value; an empty value leaves the member out.
std::string ServerPolicy(const std::map<std::string, std::string>& changes = {}) {
  // Values are raw JSON, so strings bring their own quotes. The newest launcher is the running
  // version, which makes "no update" the default. The fixed numbers assume a running version of at
  // least 0.1.0 and below 7.0.0: the editor row, for one, expects 7.0.0 to count as an update.
  std::vector<std::pair<std::string, std::string>> members = {
      {"product", R"("vk7r-config")"},
      {"version", R"("3.1.0")"},
      {"api_protocol", "1"},
      {"bundle_format", "1"},
      {"min_launcher", R"("0.1.0")"},
      {"min_editor", R"("0.1.0")"},
      {"latest_launcher", "\"" + release::CurrentVersion() + "\""},
      {"latest_editor", R"("7.0.0")"},
      {"features", R"(["config-audit-v1"])"},
      {"download_url", "\"" + std::string(kServerDownload) + "\""},
  };
  std::string out = "{";
  for (auto& [name, value] : members) {
    // Only the members listed above are looked up, so a misspelt name in `changes` is passed over
    // without a word and the row then tests the plain policy. A change cannot add a new member
    // either.
    if (auto it = changes.find(name); it != changes.end()) value = it->second;
    // Tested after the change is applied: {"features", ""} drops the member, while {"features",
    // "[]"} sends an empty list. To send an empty JSON string, the change has to hold the two
    // quotes.
    if (value.empty()) continue;
    // A size of 1 means that only the opening brace is there. Going by the text and not by the
    // loop's position keeps the commas right when the first members are left out.
    if (out.size() > 1) out += ",";
    out.append("\"").append(name).append("\":").append(value);
  }
  return out + "}";
}

// `json` with "$CURRENT" and "$BUILTIN" replaced by the current version and the built-in
// download address, so expectations read like the answer they describe.
std::string Expand(std::string json) {
  for (auto [token, value] : {std::pair{std::string("$CURRENT"), release::CurrentVersion()},
                              std::pair{std::string("$BUILTIN"), release::Current().DownloadURL}}) {
    // Each search starts again from the front, which finds a token used twice, as "$CURRENT" is
    // for current and latest. A value must therefore not contain its own token, or the loop would
    // never end.
    for (std::size_t at; (at = json.find(token)) != std::string::npos;) {
      json.replace(at, token.size(), value);
    }
  }
  return json;
}

// Uses EXPECT because GoogleTest's ASSERT macros cannot be used in a function that returns a
// value. After a failure the caller goes on with an empty client, which has no HTTP part and so
// reports "compatibility_unavailable" without asking anyone.
Client MustClient(const std::string& base) {
  auto [client, err] = NewClient(base);
  EXPECT_FALSE(err) << base << ": " << err.Text();
  return client;
}

TEST(NewClientTest, BaseURLRules) {
  const std::string invalid(kInvalidServerURL);
  const std::string https(kServerMustUseHTTPS);
  struct Case {
    std::string name;
    std::string input;
    std::string want_err;  // empty: accepted
    std::string want_base;
  };
  const Case cases[] = {
      {"host alone", "https://config.example", "", "https://config.example"},
      {"root path", "https://config.example/", "", "https://config.example"},
      {"short path", "https://config.example/api/vk7r", "", "https://config.example/api/vk7r"},
      {"short path with slash", "https://config.example/api/vk7r/", "",
       "https://config.example/api/vk7r"},
      {"full path", "https://config.example/api/vk7r-config", "",
       "https://config.example/api/vk7r-config"},
      {"full path with slash", "https://config.example:8443/api/vk7r-config/", "",
       "https://config.example:8443/api/vk7r-config"},
      {"path judged decoded, kept as written", "https://config.example/api/vk7r%2Dconfig/", "",
       "https://config.example/api/vk7r%2Dconfig"},
      {"scheme in capitals", "HTTPS://config.example", "", "HTTPS://config.example"},
      {"http on 127.0.0.1", "http://127.0.0.1", "", "http://127.0.0.1"},
      {"http on 127.0.0.1 with port", "http://127.0.0.1:8080/api/vk7r-config/", "",
       "http://127.0.0.1:8080/api/vk7r-config"},
      {"http on ::1", "http://[::1]/", "", "http://[::1]"},
      {"http on ::1 with port", "Http://[::1]:8080/api/vk7r", "", "Http://[::1]:8080/api/vk7r"},

      {"other path", "https://config.example/api/other", invalid, ""},
      {"longer path", "https://config.example/api/vk7r-config/v1", invalid, ""},
      {"path in other case", "https://config.example/API/vk7r-config", invalid, ""},
      {"double slash", "https://config.example//", invalid, ""},
      {"query", "https://config.example/api/vk7r-config?x=1", invalid, ""},
      {"fragment", "https://config.example/api/vk7r-config#top", invalid, ""},
      {"user name", "https://user@config.example/api/vk7r-config", invalid, ""},
      {"user and password", "https://user:pw@config.example", invalid, ""},
      {"bare at sign", "https://@config.example", invalid, ""},
      {"no scheme and host", "config.example/api/vk7r-config", invalid, ""},
      {"path alone", "/api/vk7r-config", invalid, ""},
      {"empty", "", invalid, ""},
      {"empty host", "https:///api/vk7r-config", invalid, ""},
      {"scheme alone", "https:", invalid, ""},
      {"does not parse", "https://config example/", invalid, ""},
      {"unclosed bracket", "http://[::1/", invalid, ""},
      {"bad port", "https://config.example:port/", invalid, ""},
      {"fails both rules", "ftp://config.example/other", invalid, ""},

      {"http on localhost", "http://localhost/api/vk7r-config", https, ""},
      {"http on an escaped loopback address", "http://127.0.0.%31/api/vk7r-config", https, ""},
      {"http on other loopback address", "http://127.0.0.2", https, ""},
      {"http on long form of ::1", "http://[0:0:0:0:0:0:0:1]", https, ""},
      {"http on a name", "http://config.example", https, ""},
      {"ftp", "ftp://config.example/api/vk7r-config", https, ""},
      {"no scheme", "//config.example/api/vk7r-config", https, ""},
  };
  for (const Case& c : cases) {
    auto [client, err] = NewClient(c.input);
    EXPECT_EQ(err.Text(), c.want_err) << c.name;
    // A refused address is checked by its error alone, since the client returned beside it is an
    // empty one.
    if (!c.want_err.empty()) continue;
    EXPECT_EQ(client.Base, c.want_base) << c.name;
    EXPECT_EQ(client.Component, "launcher") << c.name;
    EXPECT_NE(client.HTTP, nullptr) << c.name;
  }
}

TEST(ToJSONTest, MembersInOrderEmptiesLeftOut) {
  struct Case {
    std::string name;
    VersionStatus input;
    std::string want;
  };
  // The inputs are filled in by position: current, latest, server, compatible, update available,
  // download address, error. Two neighbours of the same type put in the wrong order would still
  // compile. Latest, server and error vanish when empty; the other four members are written even
  // for an empty status.
  const Case cases[] = {
      {"all filled",
       {"0.2.4", "0.3.0", "1.0.0", false, true, "https://dl.example", "server_update_required"},
       R"({"current":"0.2.4","latest":"0.3.0","server":"1.0.0","compatible":false,)"
       R"("update_available":true,"download_url":"https://dl.example",)"
       R"("error":"server_update_required"})"},
      {"compatible",
       {"0.2.4", "0.2.4", "1.0.0", true, false, "https://dl.example", ""},
       R"({"current":"0.2.4","latest":"0.2.4","server":"1.0.0","compatible":true,)"
       R"("update_available":false,"download_url":"https://dl.example"})"},
      {"nothing but the musts",
       {},
       R"({"current":"","compatible":false,)"
       R"("update_available":false,"download_url":""})"},
      {"text escaped",
       {"<0>", "", "", false, false, "https://x/?a&b", ""},
       R"({"current":"\u003c0\u003e","compatible":false,"update_available":false,)"
       R"("download_url":"https://x/?a\u0026b"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToJSON(c.input), c.want) << c.name;
}

TEST(VersionStatusTest, EveryOutcomeOfTheExchange) {
  // These two outcomes come before any policy is accepted, so they have no latest or server member
  // and show the built-in address. Later refusals, such as "incompatible_protocol", already carry
  // the policy's values.
  const std::string unavailable =
      Expand(R"({"current":"$CURRENT","compatible":false,"update_available":false,)"
             R"("download_url":"$BUILTIN","error":"compatibility_unavailable"})");
  const std::string invalid =
      Expand(R"({"current":"$CURRENT","compatible":false,"update_available":false,)"
             R"("download_url":"$BUILTIN","error":"compatibility_invalid"})");
  // Compatible at the newest release, which is the launcher's own version.
  const std::string compatible = Expand(
      R"({"current":"$CURRENT","latest":"$CURRENT","server":"3.1.0","compatible":true,)"
      R"("update_available":false,"download_url":"https://downloads.vk7r.example/launcher"})");
  const std::string policy = ServerPolicy();
  // Where a followed redirect would land: a policy that would make the launcher compatible.
  const std::string target = "/api/vk7r-config/v1/elsewhere";
  // The Location is a path without a host, so a client that followed it would come back to this
  // same server. It would then find a good policy and leave a second request behind, and either
  // one fails the row.
  auto redirect = [&](int status) {
    return std::map<std::string, fake::Answer>{
        {std::string(kVersionPath), fake::Reply(status, "", "Location: " + target + "\r\n")},
        {target, fake::Reply(200, policy)}};
  };
  auto answer = [](fake::Answer a) {
    return std::map<std::string, fake::Answer>{{std::string(kVersionPath), std::move(a)}};
  };
  auto reply = [&](int status, std::string_view body) { return answer(fake::Reply(status, body)); };
  // Exactly the read limit of the body arrives; the rest is promised but never sent.
  std::string filling = policy + std::string(16384 - policy.size(), ' ');
  // The reply is made for 16405 bytes of body and then loses its last 21, so exactly 16384 arrive.
  // That figure is the client's `kMaxPolicyBytes` written out again, here and in the row padded
  // past the limit; all have to change together.
  fake::Answer filled = fake::Reply(200, filling + "more that never comes");
  filled.raw.resize(filled.raw.size() - std::string_view("more that never comes").size());
  filled.hang = true;
  fake::Answer stalled_body = fake::Reply(200, policy);
  // Half of the policy is cut off, so the JSON value never closes, the client keeps asking for
  // more and only the time limit ends the wait.
  stalled_body.raw.resize(stalled_body.raw.size() - policy.size() / 2);
  stalled_body.hang = true;
  // The whole policy arrives; more is promised, then nothing comes, or the server hangs up.
  fake::Answer policy_then_silence = fake::Reply(200, policy + std::string(1000, ' '));
  policy_then_silence.raw.resize(policy_then_silence.raw.size() - 1000);
  policy_then_silence.hang = true;
  // Copied after the cut, so this answer is also 1000 bytes short of its promise. A client that
  // read to the end would see a broken transfer; this one stops as soon as the first JSON value is
  // complete.
  fake::Answer policy_then_hang_up = policy_then_silence;
  policy_then_hang_up.hang = false;

  struct Case {
    std::string name;
    std::map<std::string, fake::Answer> answers;
    std::string want;
    // Rows are filled in by position, so one that sets its own limit has to write out the
    // component before it.
    std::string component = "launcher";
    // Short only for the rows that must end at the limit; the others must end by themselves,
    // and the full limit keeps a busy machine, or the first load of libcurl, from ending them.
    Clock::duration limit = internal::kStatusLimit;
  };
  // The rows also fix the order of the checks. Status 500 with a good policy is unavailable, so
  // the status counts before the body. With both an old version and another protocol,
  // "client_update_required" wins. The row with another bundle format still reports an update,
  // because that is worked out before the policy's verdict. In the padded row the first 16384
  // bytes are a brace and 16383 spaces: an unfinished value, hence invalid and not unavailable.
  const Case cases[] = {
      {"compatible at the newest release", reply(200, policy), compatible},
      {"update available", reply(200, ServerPolicy({{"latest_launcher", R"("9.0.0")"}})),
       Expand(
           R"({"current":"$CURRENT","latest":"9.0.0","server":"3.1.0","compatible":true,)"
           R"("update_available":true,"download_url":"https://downloads.vk7r.example/launcher"})")},
      {"newer than the newest release",
       reply(200, ServerPolicy({{"latest_launcher", R"("0.1.0")"}})),
       Expand(
           R"({"current":"$CURRENT","latest":"0.1.0","server":"3.1.0","compatible":true,)"
           R"("update_available":false,"download_url":"https://downloads.vk7r.example/launcher"})")},
      {"editor's newest release", reply(200, policy),
       Expand(
           R"({"current":"$CURRENT","latest":"7.0.0","server":"3.1.0","compatible":true,)"
           R"("update_available":true,"download_url":"https://downloads.vk7r.example/launcher"})"),
       "editor"},
      {"text after the policy", reply(200, policy + "\n{not json at all"), compatible},
      {"policy, then the promised rest never comes", answer(policy_then_silence), compatible},
      {"policy, then the server hangs up early", answer(policy_then_hang_up), compatible},
      {"policy fills the read limit, rest never sent", answer(filled), compatible},

      {"policy not valid", reply(200, ServerPolicy({{"product", R"("VK7R-config")"}})), invalid},
      {"empty body", reply(200, ""), invalid},
      {"not JSON", reply(200, "<html>maintenance</html>"), invalid},
      {"array holding a policy", reply(200, "[" + policy + "]"), invalid},
      {"policy padded past the read limit",
       reply(200, "{" + std::string(16384, ' ') + policy.substr(1)), invalid},

      {"client update required",
       reply(200, ServerPolicy({{"min_launcher", R"("9.0.0")"},
                                {"latest_launcher", R"("9.0.0")"},
                                {"api_protocol", "2"}})),
       Expand(R"({"current":"$CURRENT","latest":"9.0.0","server":"3.1.0","compatible":false,)"
              R"("update_available":true,"download_url":"https://downloads.vk7r.example/launcher",)"
              R"("error":"client_update_required"})")},
      {"other protocol", reply(200, ServerPolicy({{"api_protocol", "2"}})),
       Expand(
           R"({"current":"$CURRENT","latest":"$CURRENT","server":"3.1.0","compatible":false,)"
           R"("update_available":false,"download_url":"https://downloads.vk7r.example/launcher",)"
           R"("error":"incompatible_protocol"})")},
      {"other bundle format",
       reply(200, ServerPolicy({{"bundle_format", "2"}, {"latest_launcher", R"("9.0.0")"}})),
       Expand(R"({"current":"$CURRENT","latest":"9.0.0","server":"3.1.0","compatible":false,)"
              R"("update_available":true,"download_url":"https://downloads.vk7r.example/launcher",)"
              R"("error":"incompatible_protocol"})")},
      {"features empty", reply(200, ServerPolicy({{"features", "[]"}})),
       Expand(
           R"({"current":"$CURRENT","latest":"$CURRENT","server":"3.1.0","compatible":false,)"
           R"("update_available":false,"download_url":"https://downloads.vk7r.example/launcher",)"
           R"("error":"server_update_required"})")},
      {"features missing", reply(200, ServerPolicy({{"features", ""}})),
       Expand(
           R"({"current":"$CURRENT","latest":"$CURRENT","server":"3.1.0","compatible":false,)"
           R"("update_available":false,"download_url":"https://downloads.vk7r.example/launcher",)"
           R"("error":"server_update_required"})")},
      {"feature in capitals", reply(200, ServerPolicy({{"features", R"(["CONFIG-AUDIT-V1"])"}})),
       Expand(
           R"({"current":"$CURRENT","latest":"$CURRENT","server":"3.1.0","compatible":false,)"
           R"("update_available":false,"download_url":"https://downloads.vk7r.example/launcher",)"
           R"("error":"server_update_required"})")},

      {"redirect 301", redirect(301), unavailable},
      {"redirect 302", redirect(302), unavailable},
      {"status 500", reply(500, policy), unavailable},
      {"status 404", {}, unavailable},
      {"status 204", reply(204, ""), unavailable},
      {"no answer within the deadline", answer(fake::Answer{.raw = "", .hang = true}), unavailable,
       "launcher", 300ms},
      {"body stalls within the deadline", answer(stalled_body), unavailable, "launcher", 300ms},
  };
  for (const Case& c : cases) {
    // A new server for each row, so that the count of requests below starts from zero.
    fake::Server server(c.answers);
    Client client = MustClient(server.URL("/api/vk7r-config/"));
    // `NewClient` makes every client a "launcher". Set to "editor", the same policy yields 7.0.0
    // from `latest_editor` as the newest release.
    client.Component = c.component;
    // Calls the inner function because `Client::VersionStatus` would always take the full ten
    // seconds as its limit.
    VersionStatus got =
        internal::BuildVersionStatus(client, platform::Context::Background(), c.limit);
    EXPECT_EQ(ToJSON(got), c.want) << c.name;
    // One question, one answer: a second request would mean a redirect was followed.
    EXPECT_EQ(server.Requests().size(), 1u) << c.name;
  }
}

TEST(VersionStatusTest, AsksWithAPlainGetOfTheVersionPath) {
  struct Case {
    std::string name;
    std::string base_path;
    std::string want_line;
  };
  // The client drops slashes at the end of the base before it adds "/v1/version". Without that the
  // "root" row would ask for "//v1/version".
  const Case cases[] = {
      {"host alone", "", "GET /v1/version HTTP/1.1"},
      {"root", "/", "GET /v1/version HTTP/1.1"},
      {"full path with slash", "/api/vk7r-config/", "GET /api/vk7r-config/v1/version HTTP/1.1"},
      {"short path", "/api/vk7r", "GET /api/vk7r/v1/version HTTP/1.1"},
  };
  for (const Case& c : cases) {
    // No answers are needed: only the request is looked at, and the status that comes back is
    // dropped.
    fake::Server server({});
    MustClient(server.URL(c.base_path)).VersionStatus(platform::Context::Background());
    std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    std::string head = requests[0];
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.want_line) << c.name;
    // Only what any HTTP client must or customarily sends; nothing of the launcher's own.
    std::size_t end = head.find("\r\n");
    // Each turn takes the line after the last CRLF found. The last header has no CRLF behind it,
    // so `end` becomes npos, that line is still checked and the loop stops. The recorded head must
    // not end in a CRLF, as the empty line after it would fail the name check.
    while (end != std::string::npos) {
      std::size_t start = end + 2;
      end = head.find("\r\n", start);
      std::string line = head.substr(start, end == std::string::npos ? end : end - start);
      std::string name = line.substr(0, line.find(':'));
      EXPECT_TRUE(name == "Host" || name == "Accept") << c.name << ": " << line;
    }
  }
}

TEST(VersionStatusTest, UntrustedCertificateIsRefused) {
  // The answer is a good policy, so a client that accepted the certificate would report itself
  // compatible and not just fail in another way.
  fake::Server server({{std::string(kVersionPath), fake::Reply(200, ServerPolicy())}},
                      fake::Server::Transport::kSelfSignedTls);
  Client client = MustClient(server.URL("/api/vk7r-config"));

  VersionStatus got = client.VersionStatus(platform::Context::Background());

  EXPECT_EQ(ToJSON(got),
            Expand(R"({"current":"$CURRENT","compatible":false,"update_available":false,)"
                   R"("download_url":"$BUILTIN","error":"compatibility_unavailable"})"));
  // The client did reach the server and turned the handshake down itself, with an alert;
  // a connection that failed for any other reason would prove nothing about certificates.
  server.Stop();
  EXPECT_GE(server.Connections(), 1);
  // Nothing may be sent over a connection whose certificate was refused, not even the request
  // line.
  EXPECT_TRUE(server.Requests().empty());
  std::vector<std::string> failures = server.HandshakeFailures();
  // Without this an empty list would skip the loop below and pass having checked nothing.
  ASSERT_FALSE(failures.empty());
  for (const std::string& why : failures) EXPECT_NE(why.find("alert"), std::string::npos) << why;
}

TEST(VersionStatusTest, CancellingTheCallerEndsTheExchangeAtOnce) {
  fake::Server server({{std::string(kVersionPath), fake::Answer{.raw = "", .hang = true}}});
  Client client = MustClient(server.URL("/api/vk7r-config"));
  platform::Context ctx = platform::Context::Background().WithCancel();

  std::atomic<Clock::time_point> cancelled_at{};
  // The status call below blocks this thread until the exchange ends, so the cancelling has to
  // come from another one. The five seconds let that thread finish even if no request ever
  // arrives; it then cancels all the same, and the count of requests fails the test.
  std::thread canceller([&] {
    // Cancel only once the request waits for its answer, and well after the short timers
    // that HTTP clients keep while connecting (curl's run 200 ms), so that nothing but the
    // cancellation can end the wait early.
    for (auto give_up = Clock::now() + 5s; server.Requests().empty() && Clock::now() < give_up;) {
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(600ms);
    // Noted before the cancellation, so that the measured time includes all of it.
    cancelled_at = Clock::now();
    ctx.Cancel();
  });
  VersionStatus got = client.VersionStatus(ctx);
  // Taken before the join, so that waiting for the other thread does not count as time the client
  // needed. The join itself has to come before the test ends, since destroying a running
  // `std::thread` terminates the program.
  Clock::time_point returned = Clock::now();
  canceller.join();

  EXPECT_EQ(got.Error, release::kCompatibilityUnavailable);
  EXPECT_EQ(server.Requests().size(), 1u);
  // Far below the exchange's own 10 s limit, and still with room for a busy machine.
  EXPECT_LT(returned - cancelled_at.load(), 2s);
}

// Sends nothing; notes the deadline each request would have been sent under.
class DeadlineRecorder : public platform::HttpClient {
 public:
  platform::Result<platform::HttpAnswer> Get(
      const platform::Context& ctx, std::string_view, std::size_t,
      const std::function<bool(std::string_view)>&) const override {
    // This is the context that the status call has already narrowed with its own limit, not the
    // one the test passed in.
    deadline = ctx.Deadline();
    // An error ends the status call right here as unavailable, so no policy has to be made up and
    // the address in the test is never contacted.
    return {{}, platform::Error("not sent")};
  }
  // Mutable because `Get` is const. It stays empty if no request is made, which the test checks
  // before it reads the value.
  mutable std::optional<Clock::time_point> deadline;
};

TEST(VersionStatusTest, TheExchangeHasTenSeconds) {
  // The shipped limit itself, which the other tests replace with their own; read from the
  // request's deadline instead of waited out.
  auto recorder = std::make_shared<DeadlineRecorder>();
  Client client = MustClient("https://config.example/api/vk7r-config");
  // The test keeps its own share of the recorder in order to read the deadline after the call.
  client.HTTP = recorder;
  const Clock::time_point before = Clock::now();
  VersionStatus got = client.VersionStatus(platform::Context::Background());
  const Clock::time_point after = Clock::now();
  EXPECT_EQ(got.Error, release::kCompatibilityUnavailable);
  ASSERT_TRUE(recorder->deadline.has_value());
  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  // The deadline is set ten seconds after some moment between `before` and `after`. If that moment
  // is 3 ms past the first and 2 ms ahead of the second, the differences are 10003 and 9998. So
  // the bounds hold however slow the machine is, and a limit off by more than the call's own
  // duration fails one of them.
  EXPECT_GE(ms(*recorder->deadline - before), 10000);
  EXPECT_LE(ms(*recorder->deadline - after), 10000);
}

TEST(EnsureCompatibilityTest, ErrorIsTheStatusCode) {
  fake::ClosedPort closed;
  fake::Server compatible({{std::string(kVersionPath), fake::Reply(200, ServerPolicy())}});
  // This policy is valid and its versions and formats fit, so the refusal can only come from the
  // missing feature.
  fake::Server old_server(
      {{std::string(kVersionPath), fake::Reply(200, ServerPolicy({{"features", "[]"}}))}});
  struct Case {
    std::string name;
    std::string base;
    std::string want;  // empty: no error
  };
  const Case cases[] = {
      {"compatible", compatible.URL("/api/vk7r-config"), ""},
      {"server lacks the capability", old_server.URL("/api/vk7r-config"), "server_update_required"},
      {"unreachable", "http://127.0.0.1:" + std::to_string(closed.Port()),
       "compatibility_unavailable"},
  };
  for (const Case& c : cases) {
    platform::Error err = MustClient(c.base).EnsureCompatibility(platform::Context::Background());
    // Checks the error's truth value as well as its text, because callers may test only the
    // former.
    EXPECT_EQ(static_cast<bool>(err), !c.want.empty()) << c.name;
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }
}

// Points every proxy variable at `proxy` for the life of the value.
class ScopedProxy {
 public:
  explicit ScopedProxy(const std::string& proxy) {
    for (const char* name : kProxyVariables) setenv(name, proxy.c_str(), 1);
  }
  // Clears the variables and does not restore older values, which is enough because they were all
  // unset before the first test. Two of these alive at once would not nest: the inner one's end
  // would also undo the outer one.
  ~ScopedProxy() {
    for (const char* name : kProxyVariables) unsetenv(name);
  }
};

TEST(HttpClientTest, LoopbackNeverGoesThroughAProxy) {
  // A request through an HTTP proxy names the whole address in its first line, so this key is a
  // full URL where the direct servers use a path.
  fake::Server proxy({{"http://vk7r-config.localhost/v1/version", fake::Reply(200, "via proxy")}});
  fake::Server v4({{"/v1/version", fake::Reply(200, "direct")}});
  fake::Server v6({{"/v1/version", fake::Reply(200, "direct")}}, fake::Server::Transport::kPlain,
                  "::1");
  // Has to be set before the requests are made. Declared after the servers, it is destroyed before
  // them, also when an ASSERT leaves the test early, so no variable is left pointing at a stopped
  // proxy.
  ScopedProxy scoped(proxy.URL());
  struct Case {
    std::string name;
    std::string url;
    std::string want_body;
  };
  const Case cases[] = {
      {"127.0.0.1", v4.URL("/v1/version"), "direct"},
      {"localhost", "http://localhost:" + std::to_string(v4.Port()) + "/v1/version", "direct"},
      {"::1", v6.URL("/v1/version"), "direct"},
      {"mapped 127.0.0.1", "http://[::ffff:127.0.0.1]:" + std::to_string(v4.Port()) + "/v1/version",
       "direct"},
      // Shows the proxy variables are honoured for other hosts. Should they not be, curl
      // resolves this name itself, to loopback, so even then no request leaves the machine.
      {"other host", "http://vk7r-config.localhost/v1/version", "via proxy"},
  };
  auto http = platform::NewHttpClient({});
  for (const Case& c : cases) {
    // The proxy's count runs on through all rows, so each row compares its own difference: 0 for a
    // direct one, 1 for the proxied one. This also catches a connection to the proxy that was
    // opened and then not used, which the body would not show.
    int proxied_before = proxy.Connections();
    auto [answer, err] = http->Get(platform::Context::Background().WithTimeout(5s), c.url, 100, {});
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(answer.status, 200) << c.name;
    EXPECT_EQ(answer.body, c.want_body) << c.name;
    EXPECT_EQ(proxy.Connections() - proxied_before, c.want_body == "direct" ? 0 : 1) << c.name;
  }
}

TEST(HttpClientTest, TotalLimitEndsAStalledAnswer) {
  fake::Server server({{"/v1/version", fake::Answer{.raw = "", .hang = true}}});
  // The context used below has no deadline of its own, so this limit is the only thing that can
  // end the wait.
  auto http = platform::NewHttpClient({.total_limit = 200ms});

  Clock::time_point start = Clock::now();
  auto [answer, err] =
      http->Get(platform::Context::Background(), server.URL("/v1/version"), 100, {});

  EXPECT_TRUE(err);
  // Ten times the limit, which leaves room for a busy machine while still telling a limit that
  // works from an endless wait.
  EXPECT_LT(Clock::now() - start, 2s);
}

}  // namespace
}  // namespace compat
