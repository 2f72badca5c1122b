// vk7r-bench-editor: the time to open the editor, through the launcher and done directly.
//
//   vk7r-bench-editor launcher HOST:PORT TOKEN [LAUNCHES]
//   vk7r-bench-editor direct IMAGE [LAUNCHES]
//
// "launcher" posts {"vin":...} to /api/login on one kept-alive connection and times each
// request from writing it to the last byte of the answer. The editor built into that launcher
// prints its address at once and exits with status 1; a launch that finds the previous editor
// not yet cleared ("editor_running") is repeated, untimed.
// "direct" does by hand what a launch does with the operating system: write IMAGE's bytes to a
// new file in a fresh private folder, start it with its output on a pipe, read its first
// line, then (untimed) wait for it and remove the folder.
//
// Prints one time per launch in milliseconds, one a line, for bench/run to sum up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWarmUp = 5;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "vk7r-bench-editor: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One answer: status and body (Content-Length framed, as the launcher sends them).
struct Answer {
  int status = 0;
  std::string body;
};

Answer Receive(int fd, std::string& pending) {
  char buf[4096];
  for (;;) {
    const auto head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string head = pending.substr(0, head_end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto cl = head.find("content-length:");
      const std::size_t length = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 15));
      if (pending.size() >= head_end + 4 + length) {
        Answer a{std::stoi(pending.substr(9, 3)), pending.substr(head_end + 4, length)};
        pending.erase(0, head_end + 4 + length);
        return a;
      }
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) Fail("the launcher closed the connection");
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

int ThroughLauncher(const std::string& hostport, const std::string& token, int launches) {
  const auto colon = hostport.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(hostport.substr(colon + 1))));
  inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &addr.sin_addr);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("connect");
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const std::string body = R"({"vin":"1HGBH41JXMN109186"})";
  const std::string request =
      "POST /api/login HTTP/1.1\r\nHost: " + hostport + "\r\nX-Session-Token: " + token +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  std::string pending;
  std::vector<double> times;
  int repeated = 0;
  for (int i = 0; i < kWarmUp + launches;) {
    const auto start = Clock::now();
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      Fail("write");
    }
    Answer a = Receive(fd, pending);
    const auto end = Clock::now();
    if (a.status != 200) {
      if (a.body.find("editor_running") == std::string::npos || ++repeated > 100000) {
        std::fprintf(stderr, "vk7r-bench-editor: %d %s", a.status, a.body.c_str());
        return 1;
      }
      usleep(200);
      continue;
    }
    if (i++ >= kWarmUp) times.push_back(Ms(end - start));
  }
  close(fd);
  for (double ms : times) std::printf("%.3f\n", ms);
  std::fprintf(stderr, "vk7r-bench-editor: %d launches repeated after editor_running\n", repeated);
  return 0;
}

int Direct(const std::string& image_path, int launches) {
  std::ifstream in(image_path, std::ios::binary);
  const std::vector<char> image((std::istreambuf_iterator<char>(in)), {});
  if (image.empty()) Fail("reading " + image_path);
  std::vector<double> times;
  for (int i = 0; i < kWarmUp + launches; ++i) {
    const auto start = Clock::now();
    std::string folder = std::filesystem::temp_directory_path() / "vk7r-bench-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) Fail("mkdtemp");
    const std::string program = folder + "/editor.exe";
    const int file = open(program.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (file < 0 || write(file, image.data(), image.size()) != static_cast<ssize_t>(image.size()) ||
        close(file) != 0) {
      Fail("writing " + program);
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) Fail("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) Fail("spawn");
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char buf[4096];
    while (line.find('\n') == std::string::npos) {
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) Fail("no first line");
      line.append(buf, static_cast<std::size_t>(n));
    }
    const auto end = Clock::now();
    close(out[0]);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(folder);
    if (i >= kWarmUp) times.push_back(Ms(end - start));
  }
  for (double ms : times) std::printf("%.3f\n", ms);
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: vk7r-bench-editor launcher HOST:PORT TOKEN [LAUNCHES]\n"
               "       vk7r-bench-editor direct IMAGE [LAUNCHES]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  if (mode == "launcher" && (argc == 4 || argc == 5)) {
    return ThroughLauncher(argv[2], argv[3], argc == 5 ? std::stoi(argv[4]) : 100);
  }
  if (mode == "direct" && (argc == 3 || argc == 4)) {
    return Direct(argv[2], argc == 4 ? std::stoi(argv[3]) : 100);
  }
  return Usage();
}
