#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

#include "release/release.h"

extern char** environ;

namespace e2e {

using Clock = std::chrono::steady_clock;

namespace {

// Set up as the test program starts, before any test: its children take their temporary files
// into a folder of its own, removed when it ends, so that no two runs on the machine meet
// there.
struct TestProgram {
  TestProgram() {
    std::error_code ec;
    std::string base = (std::filesystem::temp_directory_path(ec) / "vk7r-e2e-XXXXXX").string();
    if (ec || mkdtemp(base.data()) == nullptr) return;
    // Passable, as the system's own is, for a program a test runs as another user.
    chmod(base.c_str(), 0711);
    temporary = base;
    setenv("TMPDIR", temporary.c_str(), 1);
  }
  ~TestProgram() {
    std::error_code ec;
    if (!temporary.empty()) std::filesystem::remove_all(temporary, ec);
  }
  std::string temporary;
};
const TestProgram test_program;

}  // namespace

std::unique_ptr<Process> Process::Start(const std::string& program,
                                        const std::vector<std::string>& args) {
  // Its output, its errors, and the reason it could not be run (closed unwritten by exec).
  int out[2] = {-1, -1}, err[2] = {-1, -1}, failed[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(failed, O_CLOEXEC) != 0) {
    for (int fd : {out[0], out[1], err[0], err[1], failed[0], failed[1]}) {
      if (fd >= 0) close(fd);
    }
    return nullptr;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  auto p = std::unique_ptr<Process>(new Process);
  p->pid_ = fork();
  if (p->pid_ == 0) {
    // Only calls that are safe between fork and exec from here on. The program's group is its
    // own, so that it and what it starts end together; and it is told to stop when this test
    // program ends, however that ends: asked rather than killed, so that a launcher still ends
    // its editor, which is in a group of its own. A session rather than only a group, so that
    // no terminal of the test runner's reaches it, and a test may give it a terminal of its
    // own.
    setsid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The signals the tests send start at their defaults, whatever the test runner itself
    // ignores (a runner started in the background ignores SIGINT).
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) signal(signo, SIG_DFL);
    execve(program.c_str(), argv.data(), environ);
    const int why = errno;
    (void)!write(failed[1], &why, sizeof why);
    _exit(127);
  }
  for (int fd : {out[1], err[1], failed[1]}) close(fd);
  p->out_fd_ = out[0];
  p->err_fd_ = err[0];
  int why = 0;
  const bool started = p->pid_ > 0 && read(failed[0], &why, sizeof why) == 0;
  close(failed[0]);
  if (!started) return nullptr;  // the destructor reaps a child that could not exec
  return p;
}

Process::~Process() {
  if (pid_ > 0) {
    // What it started and left behind in its group goes with it. The program is reaped only
    // now (Wait leaves it a zombie), so until here its id, and its group's, cannot have been
    // handed to a process of anyone else.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

// One poll and at most one read per pipe. A time-out also returns true, as does the call that
// closes the last pipe; only the next call returns false.
bool Process::Pump(std::chrono::milliseconds timeout) {
  // poll skips negative descriptors, so a closed pipe can keep its slot.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int open = (out_fd_ >= 0) + (err_fd_ >= 0);
  if (open == 0) return false;
  if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return true;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buf[65536];
    ssize_t n = read(fds[i].fd, buf, sizeof buf);
    int& fd = i == 0 ? out_fd_ : err_fd_;
    if (n <= 0) {
      close(fd);
      fd = -1;
    } else {
      (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
    }
  }
  return true;
}

std::string Process::FirstLine(std::chrono::milliseconds timeout) {
  if (!WaitForOutput("\n", timeout)) return "";
  return out_.substr(0, out_.find('\n'));
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Output gathered earlier counts, so a match may return without waiting. The loop gives up early
  // once standard output closes.
  while (out_.find(text) == std::string::npos && out_fd_ >= 0 && Clock::now() < deadline) {
    // Never negative: poll would read that as no limit.
    Pump(std::max(0ms,
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
  }
  return out_.find(text) != std::string::npos;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  if (status_ != -2) return status_;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    siginfo_t info{};
    if (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      while (Pump(100ms) && (out_fd_ >= 0 || err_fd_ >= 0)) {
      }
      status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
      return status_;
    }
    Pump(20ms);
  }
  kill(pid_, SIGKILL);
  siginfo_t info{};
  waitid(P_PID, pid_, &info, WEXITED | WNOWAIT);
  status_ = -1;
  return status_;
}

void Process::Signal(int signo) { kill(pid_, signo); }

const std::string& Version() { return release::CurrentVersion(); }

std::string_view BuiltInPolicy() { return release::BuiltInPolicyText(); }

std::unique_ptr<ConfigServer> ConfigServer::Start(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-listen", "127.0.0.1:0"};
  all.insert(all.end(), args.begin(), args.end());
  auto server = std::unique_ptr<ConfigServer>(new ConfigServer);
  server->process_ = Process::Start(VK7R_CONFIG_SERVER, all);
  if (!server->process_) {
    ADD_FAILURE() << "the stand-in server " << VK7R_CONFIG_SERVER << " could not be started";
    return nullptr;
  }
  const std::string line = server->process_->FirstLine();
  constexpr std::string_view kListening = "listening on ";
  if (!line.starts_with(kListening)) {
    server->process_->Wait(1s);
    ADD_FAILURE() << "the stand-in server did not listen: " << line << server->process_->Stderr();
    return nullptr;
  }
  server->address_ = line.substr(kListening.size());
  setenv("VK7R_TEST_SERVER_URL", server->BaseURL().c_str(), 1);
  return server;
}

ConfigServer::~ConfigServer() {
  // Launchers started after it would otherwise ask a port that someone else may take; a
  // server started in its place keeps its own setting.
  const char* url = getenv("VK7R_TEST_SERVER_URL");
  if (url != nullptr && url == BaseURL()) unsetenv("VK7R_TEST_SERVER_URL");
}

bool ParseBanner(const std::string& line, Banner* out) {
  static const std::regex kBanner(
      "vK7R Config v" + std::regex_replace(Version(), std::regex("\\."), "\\.") +
      " \xE2\x80\x94 open / "
      "\xD0\xBE\xD1\x82\xD0\xBA\xD1\x80\xD0\xBE\xD0\xB9\xD1\x82\xD0\xB5: "
      "(http://((?:127\\.[0-9]+\\.[0-9]+\\.[0-9]+|\\[::1\\]):([0-9]+)))/#([A-Za-z0-9_-]{43})");
  std::smatch m;
  if (!std::regex_match(line, m, kBanner)) return false;
  out->origin = m[1];
  out->addr = m[2];
  out->port = std::stoi(m[3]);
  out->token = m[4];
  out->url = out->origin + "/#" + out->token;
  return true;
}

std::string Answer::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

Client::Client(const std::string& ip, int port) {
  const bool v6 = ip.find(':') != std::string::npos;
  fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = -1;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
    rc = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    rc = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // After a failed connect, Send does nothing and Receive returns status 0.
  if (rc != 0) Close();
}

Client::~Client() { Close(); }

void Client::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void Client::ShutdownWrite() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

bool Client::ClosedWithin(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char buf[4096];
  while (fd_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed.
    if (recv(fd_, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

void Client::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // send may take only part of the bytes. Without MSG_NOSIGNAL, writing to a connection the
    // server has closed would raise SIGPIPE and could end the test runner.
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

Answer Client::Receive(std::chrono::milliseconds timeout, bool head_only) {
  Answer answer;
  const auto deadline = Clock::now() + timeout;
  // True only when bytes were added. On false, answer.closed tells a closed connection from a
  // time-out.
  auto fill = [&](std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      answer.closed = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  std::size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(left())) return answer;
  }
  const std::string head = pending_.substr(0, head_end);
  pending_.erase(0, head_end + 4);
  // In "HTTP/1.1 200 OK" the code starts at offset 9.
  answer.status = std::stoi(head.substr(9, 3));
  std::size_t pos = head.find("\r\n");
  // Here pos is the line break before a header line, so the status line is skipped. The last
  // header has no break after it, and next becomes npos.
  while (pos != std::string::npos && pos < head.size()) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      answer.headers[name] = value;
    }
    pos = next;
  }
  // An answer to HEAD may state a length but carries no body; waiting for one would use up the
  // time-out.
  const std::size_t length = head_only || answer.Header("content-length").empty()
                                 ? 0
                                 : std::stoul(answer.Header("content-length"));
  while (pending_.size() < length) {
    if (!fill(left())) break;
  }
  answer.body = pending_.substr(0, length);
  pending_.erase(0, length);
  // A server that announces the close must also do it.
  if (answer.Header("connection") == "close") {
    // Each wait here is 2 s, separate from the caller's time-out; closed stays false if the server
    // goes silent without closing.
    while (!answer.closed && fill(2s)) {
    }
  }
  return answer;
}

Running StartLauncher(const std::string& program, const std::vector<std::string>& args) {
  Running r;
  r.process = Process::Start(program, args);
  if (r.process) ParseBanner(r.process->FirstLine(), &r.banner);
  return r;
}

::testing::AssertionResult Started(const Running& r) {
  if (r.banner.port != 0) return ::testing::AssertionSuccess();
  if (!r.process) return ::testing::AssertionFailure() << "the program could not be started";
  r.process->Wait(2s);
  return ::testing::AssertionFailure() << "no banner; standard output: " << r.process->Stdout()
                                       << "; standard error: " << r.process->Stderr();
}

std::string Request(const std::string& method, const std::string& target, const std::string& host,
                    const std::string& extra, const std::string& body) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra;
  // An empty POST still states a length of 0; an empty GET states none.
  if (!body.empty() || method == "POST")
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

std::string ApiRequest(const Banner& b, const std::string& path, const std::string& body) {
  return Request("POST", path, b.addr,
                 "X-Session-Token: " + b.token + "\r\nContent-Type: application/json\r\n", body);
}

Answer Exchange(const Banner& b, const std::string& request) {
  const bool v6 = b.addr.starts_with('[');
  Client c(v6 ? "::1" : b.addr.substr(0, b.addr.rfind(':')), b.port);
  c.Send(request);
  return c.Receive();
}

}  // namespace e2e
