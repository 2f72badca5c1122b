// An in-process stand-in for the configuration server, for tests only.
//
// It listens on a loopback port chosen by the system, serves one connection at a time, and
// answers each request path with bytes fixed by the test, so a test can send malformed,
// truncated or stalled answers that a real HTTP server would not. It can also speak TLS with
// a self-signed certificate made at start, which no trust store holds.
//
//   fake::Server server({{"/v1/version", Reply(200, policy)}});
//   auto [client, err] = compat::NewClient(server.URL());
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace compat::fake {

struct Answer {
  // Sent as they are, status line and headers included.
  std::string raw;
  // After `raw`, keep the connection open and silent until the client hangs up or the server
  // stops.
  bool hang = false;
};

// A complete HTTP/1.1 answer with Content-Length and "Connection: close"; `headers` are extra
// header lines, each ending in "\r\n".
Answer Reply(int status, std::string_view body, std::string_view headers = "");

class Server {
 public:
  enum class Transport { kPlain, kSelfSignedTls };

  // Paths without an answer get 404. `address` is the loopback address to bind.
  explicit Server(std::map<std::string, Answer> answers, Transport transport = Transport::kPlain,
                  std::string_view address = "127.0.0.1");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path` ("https" for TLS, brackets for IPv6).
  std::string URL(std::string_view path = "") const;

  // Stops serving once the connection in hand ends; what the accessors below report is then
  // final. Called by the destructor if the test has not.
  void Stop();

  int Connections() const { return connections_; }
  // The heads (request line and headers) of the requests received, in order.
  std::vector<std::string> Requests() const;
  // Why each failed TLS handshake failed, in OpenSSL's words.
  std::vector<std::string> HandshakeFailures() const;

 private:
  struct Tls;
  void Run();
  void Serve(int fd);
  bool WaitReadable(int fd) const;

  std::map<std::string, Answer> answers_;
  std::unique_ptr<Tls> tls_;
  std::string host_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::string> handshake_failures_;
  std::thread thread_;
};

// A loopback port on which nothing listens: the socket is bound but never listens, so the
// port cannot be taken by anyone else while the value lives and connections are refused.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace compat::fake
