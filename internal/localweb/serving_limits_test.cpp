// The page server at the limits of its own process (POSIX): no thread to be had, and a
// descriptor table that local clients fill with idle connections.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "localweb/server.h"
#include "localweb/wire_client.h"

namespace localweb {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Client;
using testing::RunningServer;
using testing::Statuses;
using testing::Wire;

// In a child: becomes a user of its own, whose process limit `tasks` threads already reach.
// False when it cannot.
bool BecomeUserAtItsProcessLimit(rlim_t tasks) {
  const uid_t user = 40000 + static_cast<uid_t>(getpid() % 20000);
  const rlimit limit{tasks, tasks};
  return setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0 &&
         setrlimit(RLIMIT_NPROC, &limit) == 0;
}

int WaitForChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A server that cannot make the thread it serves on is refused at its start, with the system's
// error, rather than ending the process later on.
TEST(ServingLimitsTest, NoThreadToServeOnIsAFailedStart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user of its own";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!BecomeUserAtItsProcessLimit(1)) _exit(2);
    auto [server, err] = New("127.0.0.1:0");
    if (!err) _exit(3);
    _exit(err.Is(std::errc::resource_unavailable_try_again) ? 0 : 4);
  }
  EXPECT_EQ(WaitForChild(pid), 0)
      << "2: no user of its own; 3: New succeeded; 4: another error than the system's";
}

// A handler that finds no thread to run on is answered 503, and its connection ends: the
// request was never read past its header by anyone who could answer it.
TEST(ServingLimitsTest, AHandlerWithNoThreadIsAnswered503AndItsConnectionEnds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user of its own";
  int port_pipe[2];
  ASSERT_EQ(pipe(port_pipe), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(port_pipe[0]);
    auto [server, err] = New("127.0.0.1:0");
    if (err) _exit(2);
    // The serving thread exists; no other can be made from here on.
    if (!BecomeUserAtItsProcessLimit(1)) _exit(3);
    Mux routes;
    routes.Handle(
        "/own", [](ResponseWriter& w, Request&) { w.Write("ran"); }, Runs::kOwnThread);
    routes.Handle("/inline", [](ResponseWriter& w, Request&) { w.Write("inline"); });
    const std::string& addr = server->Listener->Addr();
    const std::string port = addr.substr(addr.rfind(':') + 1) + "\n";
    if (write(port_pipe[1], port.data(), port.size()) != static_cast<ssize_t>(port.size())) {
      _exit(4);
    }
    server->ServeUntil(routes, platform::Context::Background());
    _exit(5);
  }
  close(port_pipe[1]);
  char text[16] = {};
  ASSERT_GT(read(port_pipe[0], text, sizeof text - 1), 0) << "the child could not serve";
  close(port_pipe[0]);
  const auto port = static_cast<unsigned short>(std::stoi(text));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  Client client(port);
  client.Send("GET /own HTTP/1.1\r\n" + host + "\r\nGET /inline HTTP/1.1\r\n" + host + "\r\n");
  const Wire wire = client.Read(3s);
  const std::vector<Answer> answers = wire.Answers();
  EXPECT_EQ(Statuses(answers), "503");
  if (answers.size() == 1) {
    EXPECT_EQ(answers[0].connection, "close");
  }
  EXPECT_EQ(wire.end, Wire::kClosed);
  // Quick handlers still run on the serving thread.
  Client next(port);
  next.Send("GET /inline HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(Statuses(next.Read(3s).Answers()), "200");

  kill(pid, SIGKILL);
  WaitForChild(pid);
}

// The lowest descriptor number that is free now.
int LowestFree() {
  const int fd = dup(0);
  close(fd);
  return fd;
}

// Idle connections from another local program never take the process's last descriptors:
// the accept loop leaves some for the process's own work, and takes the waiting connections
// once descriptors come free again.
TEST(ServingLimitsTest, IdleConnectionsLeaveDescriptorsToTheProcess) {
  Mux routes;
  routes.Handle("/", [](ResponseWriter& w, Request&) { w.Write("page"); });
  RunningServer server(routes);
  const unsigned short port = server.port();

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(LowestFree()) + 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit saved;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &saved); }
  } restore{saved};

  // Another program: many idle connections, held until this end of the pipe closes.
  int ready[2], hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setrlimit(RLIMIT_NOFILE, &saved);
    close(ready[0]);
    close(hold[1]);
    std::vector<int> conns;
    for (int i = 0; i < 200; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(2);
      conns.push_back(fd);
    }
    if (write(ready[1], "x", 1) != 1) _exit(3);
    char c;
    while (read(hold[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the other program could not connect";
  std::this_thread::sleep_for(500ms);  // the server takes what it will

  // The process's own work: a handful of descriptors, as the editor's start needs.
  std::vector<int> own;
  for (int i = 0; i < 8; ++i) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    own.push_back(fd);
  }
  EXPECT_EQ(own.size(), 8u) << "the idle connections took the process's last descriptors";
  for (int fd : own) close(fd);

  close(hold[1]);
  EXPECT_EQ(WaitForChild(pid), 0);
  // Served again once the idle connections are gone.
  Client client(port);
  client.Send(server.Req("GET", "/", "Connection: close\r\n"));
  EXPECT_EQ(Statuses(client.Read(5s).Answers()), "200");
}

}  // namespace
}  // namespace localweb
