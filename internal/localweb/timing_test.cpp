// The connection's time limits, each waited for: this build of the package runs them twenty
// times faster than stated (5 s for a header, 15 s for a whole request, 60 s idle), so a
// limit set at the wrong value or started at the wrong moment shows in a second or two.
#include <gtest/gtest.h>

#include <thread>

#include "localweb/server.h"
#include "localweb/time_limits.h"
#include "localweb/wire_client.h"

namespace localweb {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::RunningServer;
using testing::Statuses;
using testing::Wire;
using Ms = std::chrono::milliseconds;

// A stated limit as this build runs it.
Ms Scaled(std::chrono::seconds stated) {
  return std::chrono::duration_cast<Ms>(stated) / internal::kTimeLimitDivisor;
}

const Ms kHeader = Scaled(5s);
const Ms kRequest = Scaled(15s);
const Ms kIdle = Scaled(60s);

class TimingTest : public ::testing::Test {
 protected:
  TimingTest() {
    routes_.Handle("/echo", [](ResponseWriter& w, Request& r) {
      w.Write("body " + std::to_string(r.body.size()));
    });
    // More than a client that never reads can take in.
    routes_.Handle("/huge",
                   [](ResponseWriter& w, Request&) { w.Write(std::string(64 << 20, 'h')); });
  }

  Mux routes_;
  RunningServer server_{routes_};
};

// A limit runs out: the connection is still open a while before it, and closed soon after.
TEST_F(TimingTest, EachLimitEndsTheConnectionAtItsValue) {
  struct Case {
    std::string name;
    bool answer_first;  // a request answered first, so the connection is a kept-alive one
    std::string then;   // sent next, and never finished
    Ms limit;
  };
  const std::string body_head =
      server_.Req("POST", "/echo", "Content-Length: 10\r\n", "12345");  // half of its body
  const Case cases[] = {
      {"idle after an answer", true, "", kIdle},
      // A fresh connection's first wait counts against its header limit, not the idle one.
      {"nothing sent on a fresh connection", false, "", kHeader},
      {"unfinished header on a fresh connection", false, "GET / HTTP/1.1\r\n", kHeader},
      {"unfinished header after an answer", true, "GET / HTTP/1.1\r\n", kHeader},
      {"unfinished body on a fresh connection", false, body_head, kRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_.port());
    if (c.answer_first) {
      client.Send(server_.Req("GET", "/echo"));
      ASSERT_EQ(Statuses(client.Read(200ms).Answers()), "200");
    }
    const auto start = std::chrono::steady_clock::now();
    client.Send(c.then);
    EXPECT_EQ(client.Read(c.limit * 8 / 10).end, Wire::kStillOpen);
    const Wire wire = client.Read(c.limit + 1s);
    EXPECT_EQ(wire.end, Wire::kClosed)
        << "open "
        << std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start).count()
        << " ms";
    EXPECT_EQ(wire.bytes, "");
  }
}

// On a kept-alive connection the header and whole-request limits run from the start of each
// request, not from the accept: a browser's request that needs a second read, long after the
// connection was opened, is answered.
TEST_F(TimingTest, ALaterRequestsLimitsRunFromItsOwnStart) {
  struct Case {
    std::string name;
    std::string first_half, second_half;
    Ms wait_before;  // past the limit, within the idle limit
  };
  const std::string request = server_.Req("POST", "/echo", "Content-Length: 10\r\n", "0123456789");
  const std::size_t in_header = request.find("Host");
  const std::size_t in_body = request.size() - 5;
  const Case cases[] = {
      {"header in two reads", request.substr(0, in_header), request.substr(in_header), kHeader * 2},
      {"body in two reads", request.substr(0, in_body), request.substr(in_body),
       kRequest + kRequest / 2},
  };
  ASSERT_LT(kRequest * 2, kIdle);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_.port());
    client.Send(server_.Req("GET", "/echo"));
    ASSERT_EQ(Statuses(client.Read(200ms).Answers()), "200");
    std::this_thread::sleep_for(c.wait_before);
    client.Send(c.first_half);
    std::this_thread::sleep_for(50ms);
    client.Send(c.second_half);
    const Wire wire = client.Read(kHeader);
    EXPECT_EQ(Statuses(wire.Answers()), "200");
    EXPECT_EQ(wire.end, Wire::kStillOpen);
  }
}

// An answer that the client does not read is given up once its write limit has passed: the
// client then finds what the system had taken in for it, and the end of the connection.
TEST_F(TimingTest, AnAnswerNobodyReadsEndsAtTheWriteLimit) {
  Client client(server_.port(), 4096);
  client.Send(server_.Req("GET", "/huge"));
  std::this_thread::sleep_for(Scaled(180s) + 1s);
  const Wire wire = client.Read(2s);
  EXPECT_NE(wire.end, Wire::kStillOpen);
  EXPECT_LT(wire.bytes.size(), std::size_t{64} << 20);
}

}  // namespace
}  // namespace localweb
