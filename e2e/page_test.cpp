// The page and its files on the wire, and the start-up failures of a page that cannot be
// assembled.
#include <gtest/gtest.h>
#include <signal.h>

#include "expect.h"
#include "harness.h"

namespace e2e {
namespace {

const std::string kLauncher = VK7R_LAUNCHER;

constexpr char kHTML[] = "text/html; charset=utf-8";
constexpr char kJS[] = "text/javascript; charset=utf-8";
constexpr char kCSS[] = "text/css; charset=utf-8";
// Compared with the whole body, so the newline at its end counts.
constexpr char kNotFound[] = "404 page not found\n";

// All tests of this suite talk to one launcher, started before the first and stopped after the
// last. A test must therefore leave it running and must not rely on what another test asked of it.
class PageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set before the check below, so that the tear-down has an object to stop and delete even when
    // the check fails.
    r_ = new Running(StartLauncher(kLauncher));
    ASSERT_TRUE(Started(*r_));
  }
  static void TearDownTestSuite() {
    r_->process->Signal(SIGTERM);
    EXPECT_EQ(r_->process->Wait(), 0);
    // What the launcher logged during any test of the suite shows up here, after the last of them,
    // and not in the test that caused it.
    EXPECT_EQ(r_->process->Stderr(), "");
    delete r_;
  }
  // Opens a connection of its own for each call and sends no session token, so it suits page
  // paths; under /api/ the guard answers it with 403. Redirects come back as they are, not
  // followed.
  static Answer Get(const std::string& target, const std::string& method = "GET") {
    Client c("127.0.0.1", r_->banner.port);
    c.Send(Request(method, target, r_->banner.addr));
    // The last argument marks the answer to a HEAD request, whose content-length counts a body
    // that is never sent; waiting for that body would use up the 10 s.
    Answer a = c.Receive(10s, method == "HEAD");
    if (method == "HEAD") {
      // Anything a HEAD answer carried after its header would be read as the next answer.
      c.Send(Request("GET", "/no-such-file", r_->banner.addr));
      Answer next = c.Receive();
      EXPECT_EQ(next.status, 404);
      EXPECT_EQ(next.body, "404 page not found\n");
    }
    return a;
  }
  static Running* r_;
};
Running* PageTest::r_ = nullptr;

// The first GET is the yardstick: the answers to the other methods and to a query must match its
// body byte for byte.
TEST_F(PageTest, PageIsAssembledOnceForEveryMethodAndQuery) {
  Answer page = Get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), kHTML);
  EXPECT_EQ(page.Header("cache-control"), "no-store");
  // The widget that app.js imports is named with the page, so that it need not wait for app.js.
  EXPECT_EQ(page.Header("link"), "</icons/version.mjs>; rel=modulepreload");
  // A placeholder left unfilled would still show its opening braces.
  EXPECT_EQ(page.body.find("{{"), std::string::npos);
  EXPECT_NE(page.body.find(R"(<meta name="app-version" content=")" + Version() + R"(">)"),
            std::string::npos);
  EXPECT_NE(page.body.find(R"(<meta name="app-build" content="">)"), std::string::npos);
  EXPECT_NE(page.body.find(R"(<span class="app-build" lang="en">)" + Version() +
                           R"( linux/amd64 <small></small></span>)"),
            std::string::npos);

  for (const std::string method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    Answer a = Get("/", method);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, page.body);
  }
  // The query's %7B%7B decodes to "{{", so a page that took text from the query would differ from
  // the plain one.
  Answer with_query = Get("/?vin=1&x=%7B%7B");
  EXPECT_EQ(with_query.status, 200);
  EXPECT_EQ(with_query.body, page.body);

  Answer head = Get("/", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-type"), kHTML);
  // HEAD announces the length GET would send, though its own body is empty.
  EXPECT_EQ(head.Header("content-length"), std::to_string(page.body.size()));
  EXPECT_EQ(head.body, "");
}

// In each row an empty want_type leaves the content type unchecked, while an empty want_location
// demands that there be no location.
TEST_F(PageTest, Answers) {
  struct Case {
    std::string name, method, target;
    int want_status;
    std::string want_type, want_location;
  };
  // Two kinds of redirect are told apart: index.html gives 301 to "./" and loses its query, while
  // a path that needs its slash or its dots resolved gives 307. In "/icons/../../etc/passwd" the
  // first ".." takes away "icons" and the second stays at the root, leaving "/etc/passwd", which a
  // later row shows to be 404. With %2f the slashes are decoded first, and the same steps leave
  // "/app.js".
  const Case cases[] = {
      {"page script", "GET", "/app.js", 200, kJS, ""},
      {"page stylesheet", "GET", "/style.css", 200, kCSS, ""},
      {"widget module", "GET", "/icons/version.mjs", 200, kJS, ""},
      {"shared stylesheet", "GET", "/icons/version.css", 200, kCSS, ""},
      {"mark", "GET", "/icons/icon.svg", 200, "image/svg+xml", ""},
      {"power symbol", "GET", "/icons/power.svg", 200, "image/svg+xml", ""},
      {"touch icon", "GET", "/icons/apple-touch-icon.png", 200, "image/png", ""},
      {"small icon", "GET", "/icons/icon-16.png", 200, "image/png", ""},
      {"large icon", "GET", "/icons/icon-512.png", 200, "image/png", ""},
      {"favicon", "GET", "/favicon.ico", 200, "image/vnd.microsoft.icon", ""},
      {"file with a query", "GET", "/app.js?v=2", 200, kJS, ""},
      {"file by POST", "POST", "/style.css", 200, kCSS, ""},
      {"listing", "GET", "/icons/", 200, kHTML, ""},
      {"template", "GET", "/index.html", 301, "", "./"},
      {"template with a query", "GET", "/index.html?x=1", 301, "", "./"},
      {"index under icons", "GET", "/icons/index.html", 301, "", "./"},
      {"icons folder without its slash", "GET", "/icons", 307, "", "/icons/"},
      {"icons folder, query kept", "GET", "/icons?a=1&b", 307, "", "/icons/?a=1&b"},
      {"no such file", "GET", "/nope.js", 404, "text/plain; charset=utf-8", ""},
      {"no such icon", "GET", "/icons/nope.svg", 404, "text/plain; charset=utf-8", ""},
      {"folder name in the address", "GET", "/launcher/app.js", 404, "text/plain; charset=utf-8",
       ""},
      {"page file under icons", "GET", "/icons/app.js", 404, "text/plain; charset=utf-8", ""},
      {"icon in the page folder", "GET", "/icon.svg", 404, "text/plain; charset=utf-8", ""},
      {"file as a folder", "GET", "/app.js/", 404, "text/plain; charset=utf-8", ""},
      {"dot segments", "GET", "/icons/../../etc/passwd", 307, "", "/etc/passwd"},
      {"encoded dot segments", "GET", "/icons/..%2f..%2fapp.js", 307, "", "/app.js"},
      {"outside the folders", "GET", "/etc/passwd", 404, "text/plain; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Get(c.target, c.method);
    EXPECT_EQ(a.status, c.want_status);
    if (!c.want_type.empty()) {
      EXPECT_EQ(a.Header("content-type"), c.want_type);
    }
    EXPECT_EQ(a.Header("location"), c.want_location);
    EXPECT_EQ(a.Header("cache-control"), "no-store");
    // Only the assembled page names the widget ahead; no other answer may carry the header.
    EXPECT_EQ(a.Header("link"), "");
    if (c.want_status == 404) {
      EXPECT_EQ(a.body, kNotFound);
    }
    if (c.want_status == 200) {
      EXPECT_FALSE(a.body.empty());
    }
  }
}

TEST_F(PageTest, FilesAsStored) {
  Answer listing = Get("/icons/");
  for (const char* name : {"favicon.ico", "icon.svg", "identity.html", "version.mjs"}) {
    EXPECT_NE(listing.body.find("<a href=\"" + std::string(name) + "\">"), std::string::npos)
        << name;
  }
  // Only the assembled page has its placeholders filled.
  Answer identity = Get("/icons/identity.html");
  EXPECT_EQ(identity.Header("content-type"), kHTML);
  EXPECT_NE(identity.body.find("{{APP_VERSION}} {{APP_PLATFORM}}"), std::string::npos);

  Answer favicon = Get("/favicon.ico");
  EXPECT_EQ(favicon.body, Get("/icons/favicon.ico").body);
  // An icon directory of three images, each stored as a PNG of 16, 32 and 48 pixels at
  // 32 bits per pixel.
  const std::string& ico = favicon.body;
  // A 6-byte header and three entries of 16 bytes make 54, the least that the reads below need.
  ASSERT_GE(ico.size(), 6u + 3 * 16);
  // The length is given because the text begins with a zero byte, at which a plain C string would
  // end. The fields are little-endian pairs: 0, then type 1 for icons, then 3 images.
  EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\3\0", 6));
  const int sizes[] = {16, 32, 48};
  for (std::size_t i = 0; i < 3; ++i) {
    // Entries start at 6, 22 and 38. Unsigned bytes keep values from 0x80 up from turning negative
    // when they are joined below.
    const auto* e = reinterpret_cast<const unsigned char*>(ico.data() + 6 + 16 * i);
    EXPECT_EQ(e[0], sizes[i]) << i;
    EXPECT_EQ(e[1], sizes[i]) << i;
    EXPECT_EQ(e[6] | e[7] << 8, 32) << "bits per pixel of image " << i;
    // The last four bytes of an entry say where its image starts in the file, lowest byte first.
    const std::size_t offset = e[12] | e[13] << 8 | e[14] << 16 | e[15] << 24;
    // Stops the test before substr, which throws when the offset lies past the end.
    ASSERT_LT(offset + 8, ico.size());
    EXPECT_EQ(ico.substr(offset, 8), "\x89PNG\r\n\x1a\n") << i;
  }

  Answer head = Get("/app.js", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-type"), kJS);
  EXPECT_EQ(head.body, "");
}

TEST_F(PageTest, UnclaimedApiPathIsNotFoundOnceThroughTheGuard) {
  Answer no_token = Get("/api/unknown", "POST");
  EXPECT_EQ(no_token.status, 403);
  // The same path with the session token passes the guard, and only then does it turn out that no
  // route claims it.
  Answer a = Exchange(r_->banner, ApiRequest(r_->banner, "/api/unknown", "{}"));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, kNotFound);
}

// Each program is a launcher built with one fault. They are started directly, as no banner is
// expected from them.
TEST(PageStartUpTest, PageThatCannotBeAssembledEndsStartUpBeforeTheBanner) {
  struct Case {
    std::string name, program;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {"no template",
       VK7R_NO_TEMPLATE_LAUNCHER,
       {},
       "open launcher/index.html: file does not exist"},
      {"no identity fragment",
       VK7R_NO_IDENTITY_LAUNCHER,
       {},
       "open icons/identity.html: file does not exist"},
      {"invalid current version", VK7R_BAD_VERSION_LAUNCHER, {}, "compatibility_invalid"},
      // The listener comes first: a refused address is reported, not the page.
      {"listener first",
       VK7R_NO_TEMPLATE_LAUNCHER,
       {"-listen", "0.0.0.0:0"},
       "listen must be a loopback IP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Process::Start(c.program, c.args);
    // Waiting for the end first means the output checked below is all there will be.
    EXPECT_EQ(p->Wait(), 1);
    EXPECT_EQ(p->Stdout(), "");
    EXPECT_TRUE(IsOneLogLine(p->Stderr(), c.message)) << p->Stderr();
  }
}

}  // namespace
}  // namespace e2e
