#include "launcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "chunked_pipe.h"
#include "editor_output.h"

namespace app {
const std::string_view kServerBaseURL = "http://127.0.0.1:1/api/vk7r-config";
const std::chrono::milliseconds kAddressWait{20000};
const std::chrono::milliseconds kRequestLimit{150000};
void (*const kBeforeEditorStart)() = nullptr;

// Empty is enough here, since each launch below is refused before it asks for the editor's
// payload.
std::span<const std::pair<std::string_view, std::string_view>> editorImage() { return {}; }

namespace {

TEST(StopTest, RefusedWhileRunningAndClosesTheChannelOnce) {
  launcher l;
  int closes = 0;
  l.onShutdown = [&] { ++closes; };

  l.running = true;
  EXPECT_EQ(l.stop().Text(), "editor_running");
  // A refused stop must leave no mark, or later launches would be turned away although the service
  // goes on.
  EXPECT_FALSE(l.stopped);
  EXPECT_EQ(closes, 0);

  l.running = false;
  EXPECT_FALSE(l.stop());
  // Stopping again succeeds but must not call `onShutdown` a second time, which the count of 1
  // below confirms.
  EXPECT_FALSE(l.stop());
  EXPECT_TRUE(l.stopped);
  EXPECT_EQ(closes, 1);
}

// The rows follow the order of the checks in `launch`: the launcher's state, then the VIN, then
// the server. A valid VIN in the first two rows shows that the state alone refuses them.
TEST(LaunchTest, RefusalsBeforeTheEditorLeaveTheLauncherAsItWas) {
  struct Case {
    const char* name;
    bool running, stopped;
    std::string vin, want;
  } cases[] = {
      {"stopped", false, true, "1HGBH41JXMN109186", "service_stopped"},
      {"another launch", true, false, "1HGBH41JXMN109186", "editor_running"},
      {"bad VIN", false, false, "1HGBH41JXMN10918O",
       "VIN must contain 17 Latin letters and digits, excluding I, O and Q"},
      {"server out of reach", false, false, "1hgbh41jxmn109186", "compatibility_unavailable"},
  };
  for (const Case& c : cases) {
    launcher l;
    l.running = c.running;
    l.stopped = c.stopped;
    auto [url, err] = l.launch(platform::Context::Background(), c.vin);
    EXPECT_EQ(err.Text(), c.want) << c.name;
    EXPECT_EQ(url, "") << c.name;
    // For the last two rows this shows that the reservation made at the start of the launch is
    // released on failure. For "another launch" it shows the opposite: a refused launch must not
    // clear a reservation that belongs to someone else.
    EXPECT_EQ(l.running, c.running) << c.name;
    EXPECT_EQ(l.stopped, c.stopped) << c.name;
    EXPECT_EQ(l.child, nullptr) << c.name;
  }
}

TEST(AddressRuleTest, AllSevenTestsAndNotTheLaunchersOwnPage) {
  const std::string token(43, 'a');
  const std::string f32(32, 'x'), f31(31, 'x');
  struct Case {
    const char* name;
    std::string line;
    bool accepted;
    std::string launcher = "http://127.0.0.1:8080";  // the launcher's own page
  } cases[] = {
      {"the editor's usual address", "http://127.0.0.1:4567/#" + token, true},
      {"empty", "", false},
      {"not a URL", "http://127.0.0.1:4567/#a b" + token, false},
      {"scheme in capitals", "HTTP://127.0.0.1:4567/#" + token, true},
      {"https", "https://127.0.0.1:4567/#" + token, false},
      {"relative", "//127.0.0.1:4567/#" + token, false},
      {"host name", "http://localhost:4567/#" + token, false},
      {"other IPv4 loopback", "http://127.45.6.7:1/#" + f32, true},
      {"IPv6 loopback", "http://[::1]:4567/#" + f32, true},
      {"IPv6 any address", "http://[::]:4567/#" + f32, false},
      {"IPv6 global address", "http://[2001:db8::1]:4567/#" + f32, false},
      {"IPv6 link-local address", "http://[fe80::1]:4567/#" + f32, false},
      {"IPv4-mapped loopback", "http://[::ffff:127.0.0.1]:4567/#" + f32, true},
      {"IPv4-mapped other", "http://[::ffff:10.0.0.1]:4567/#" + f32, false},
      {"LAN address", "http://192.168.1.2:4567/#" + f32, false},
      {"any address", "http://0.0.0.0:4567/#" + f32, false},
      {"IPv4 in another form", "http://2130706433:4567/#" + f32, false},
      {"no port", "http://127.0.0.1/#" + f32, false},
      {"empty port", "http://127.0.0.1:/#" + f32, false},
      {"fragment of 31 bytes", "http://127.0.0.1:1/#" + f31, false},
      {"fragment of 32 bytes", "http://127.0.0.1:1/#" + f32, true},
      {"no fragment", "http://127.0.0.1:1/", false},
      {"escapes count decoded: 11 bytes written as 33",
       "http://127.0.0.1:1/#" +
           [] {
             std::string s;
             for (int i = 0; i < 11; ++i) s += "%41";
             return s;
           }(),
       false},
      {"escapes count decoded: 32 bytes", "http://127.0.0.1:1/#%41%42" + std::string(30, 'x'),
       true},
      {"user information", "http://u@127.0.0.1:1/#" + f32, false},
      {"empty user information", "http://@127.0.0.1:1/#" + f32, false},
      {"path and query are free", "http://127.0.0.1:1/a/b?c=d#" + f32, true},
      {"carriage return kept", "http://127.0.0.1:1/#" + f32 + "\r", false},
      {"port 65535", "http://127.0.0.1:65535/#" + f32, true},
      {"port 65536", "http://127.0.0.1:65536/#" + f32, false},
      {"port 0", "http://127.0.0.1:0/#" + f32, false},
      {"port 99999, 34463 once cut to 16 bits", "http://127.0.0.1:99999/#" + f32, false},
      {"port 4294967376, 80 once cut to 32 bits", "http://127.0.0.1:4294967376/#" + f32, false},
      {"port with leading zeros", "http://127.0.0.1:00080/#" + f32, true},
      {"port 1 after many zeros", "http://127.0.0.1:" + std::string(30, '0') + "1/#" + f32, true},
      {"the launcher's own address", "http://127.0.0.1:8080/#" + token, false},
      {"the launcher's own address, another path", "http://127.0.0.1:8080/editor?x#" + f32, false},
      {"the launcher's own address with a leading zero", "http://127.0.0.1:08080/#" + f32, false},
      {"the launcher's own address, IPv4-mapped", "http://[::ffff:127.0.0.1]:8080/#" + f32, false},
      {"the launcher's port on another loopback address", "http://127.0.0.2:8080/#" + f32, true},
      {"the launcher's port on IPv6 loopback", "http://[::1]:8080/#" + f32, true},
      {"the launcher's address on another port", "http://127.0.0.1:8081/#" + f32, true},
      {"the launcher's own IPv6 address", "http://[::1]:8080/#" + f32, false, "http://[::1]:8080"},
      {"IPv4 loopback beside a launcher on IPv6", "http://127.0.0.1:8080/#" + f32, true,
       "http://[::1]:8080"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AcceptableAddress(c.line, c.launcher), c.accepted) << c.name;
  }
}

// The limit covers the line together with its ending: 65,535 bytes and a line feed make 65,536 and
// fit, while a carriage return as well makes 65,537 and gives empty text.
TEST(FirstLineTest, LinesAndLimits) {
  const std::string fits(65535, 'a');  // with its line feed exactly the buffer
  const std::string full(65536, 'a');  // fills the buffer before its line feed
  struct Case {
    const char* name;
    std::deque<std::string> chunks;
    bool fail;
    std::string want;
  } cases[] = {
      {"line feed", {"http://x\nmore\n"}, false, "http://x"},
      {"carriage return before it dropped", {"abc\r\n"}, false, "abc"},
      {"only the last carriage return", {"a\r\rb\r\n"}, false, "a\r\rb"},
      {"in pieces", {"ab", "c", "d\nx"}, false, "abcd"},
      {"last line without line feed", {"abc"}, false, "abc"},
      {"carriage return and line feed in two reads", {"abc\r", "\nx"}, false, "abc"},
      {"carriage return at the end of the output kept", {"abc\r"}, false, "abc\r"},
      {"nothing", {}, false, ""},
      {"empty first line", {"\nabc\n"}, false, ""},
      {"failure before the line ends", {"abc"}, true, ""},
      {"65,535 bytes and the line feed", {fits + "\n"}, false, fits},
      {"65,535 bytes, then the line feed alone", {fits, "\n"}, false, fits},
      {"65,536 bytes and the line feed", {full + "\n"}, false, ""},
      {"65,535 bytes, a carriage return and the line feed", {fits + "\r\n"}, false, ""},
      {"65,535 bytes and the end", {fits}, false, fits},
      {"65,536 bytes and the end", {full}, false, ""},
  };
  for (Case& c : cases) {
    // The pipe gets its own copy of the chunks and hands out at most one per read, so a row's
    // chunk borders decide where the reader has to join pieces. With `fail` set, the read after
    // the last chunk reports an error instead of the end, which is why "abc" then gives empty
    // text.
    test_support::ChunkedPipe pipe(c.chunks, c.fail);
    EXPECT_EQ(FirstLine(pipe), c.want) << c.name;
  }
}

}  // namespace
}  // namespace app
