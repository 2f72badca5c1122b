// Runs the real launcher as a child process and speaks raw HTTP/1.1 to it, for tests that
// check what a browser or an operator would see: bytes on the wire, console lines, exit codes.
//
// Every run is apart from any other on the machine: the stand-in configuration server listens
// on a free port, which the test launchers are told at run time (ConfigServer); each test
// program's children get a temporary folder of its own. Every program a test starts ends with
// the test: its process group is killed when its record goes, and it is told to stop
// (SIGTERM) when the test program ends any other way, by a crash or a kill.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

class Process {
 public:
  // Starts `program` with `args` in a process group of its own; its standard output and error
  // are captured. Null when it could not be started.
  static std::unique_ptr<Process> Start(const std::string& program,
                                        const std::vector<std::string>& args);
  ~Process();

  // The first line of standard output (without its line feed), waiting at most `timeout`;
  // empty when none came.
  std::string FirstLine(std::chrono::milliseconds timeout = 5s);
  // Waits at most `timeout` for standard output to hold `text`; true once it does.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 10s);
  // Waits for the exit and returns the status (128 + the signal's number for a signal), or -1
  // (after killing it) on time-out.
  int Wait(std::chrono::milliseconds timeout = 15s);
  void Signal(int signo);
  pid_t Pid() const { return pid_; }
  // Everything written so far; complete once Wait has returned.
  const std::string& Stdout() const { return out_; }
  const std::string& Stderr() const { return err_; }

 private:
  bool Pump(std::chrono::milliseconds timeout);  // reads what is there; false when both closed
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  int status_ = -2;
};

// The stand-in configuration server (tools/config_server) on a free loopback port. While it
// lives, the test launchers (those built with SERVER_FROM_ENVIRONMENT) that this process
// starts ask it: VK7R_TEST_SERVER_URL names it.
class ConfigServer {
 public:
  // Started with "-listen 127.0.0.1:0" and `args`; null, with a failure added to the test,
  // when it does not listen.
  static std::unique_ptr<ConfigServer> Start(const std::vector<std::string>& args = {});
  ~ConfigServer();
  Process& Program() const { return *process_; }
  // "127.0.0.1:PORT".
  const std::string& Address() const { return address_; }
  // The base URL the launchers are given.
  std::string BaseURL() const { return "http://" + address_ + "/api/vk7r-config"; }

 private:
  std::unique_ptr<Process> process_;
  std::string address_;
};

// The release this build carries (its built-in policy's "version"), and that policy document.
const std::string& Version();
std::string_view BuiltInPolicy();

// What the banner line says.
struct Banner {
  std::string url, origin, addr, token;
  int port = 0;
};
// Whether `line` is the banner of this build's version; fills `*out` when it is.
bool ParseBanner(const std::string& line, Banner* out);

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // The server closed the connection; looked for after answers that say "Connection: close".
  bool closed = false;
  std::string Header(const std::string& name) const;
};

// One connection to a loopback address ("127.0.0.1" or "::1").
class Client {
 public:
  Client(const std::string& ip, int port);
  ~Client();
  bool Connected() const { return fd_ >= 0; }
  void Send(const std::string& bytes);
  // Reads one answer; waits at most `timeout` for it; `head_only` for answers to HEAD.
  Answer Receive(std::chrono::milliseconds timeout = 10s, bool head_only = false);
  // Tells the server that nothing more will be sent.
  void ShutdownWrite();
  // True when the server closes the connection within `timeout`; what it sends first is
  // dropped.
  bool ClosedWithin(std::chrono::milliseconds timeout);
  void Close();

 private:
  int fd_ = -1;
  std::string pending_;
};

// A launcher started with `args` whose banner has been read.
struct Running {
  std::unique_ptr<Process> process;
  Banner banner;
};
Running StartLauncher(const std::string& program, const std::vector<std::string>& args = {});
// Success when `r` printed its banner; otherwise what it wrote on standard error. For
// ASSERT_TRUE right after a start: a test that goes on without its launcher reads nothing.
::testing::AssertionResult Started(const Running& r);

// A complete request text. `extra` holds further header lines, each ending in "\r\n".
std::string Request(const std::string& method, const std::string& target, const std::string& host,
                    const std::string& extra = "", const std::string& body = "");
// A POST to an API path with the session token and the JSON content type.
std::string ApiRequest(const Banner& b, const std::string& path, const std::string& body);
// Sends one request on a fresh connection and returns the answer.
Answer Exchange(const Banner& b, const std::string& request);

}  // namespace e2e
