// The harness's promise that a test program takes what it started with it, however it ends:
// this program runs itself as a test program that starts a stand-in server and then ends
// badly, and looks whether the server outlives it.
#include "harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

namespace e2e {
namespace {

constexpr char kStartVariable[] = "VK7R_HARNESS_TEST_START";

// Run as that test program: once every static object is in place, and before any test, it
// starts the server, says the server's id and waits for its end: a crash (SIGSEGV, which
// ends it as one of its own would) or a kill.
class EndsBadly : public ::testing::Environment {
 public:
  void SetUp() override {
    if (getenv(kStartVariable) == nullptr) return;
    unsetenv(kStartVariable);
    auto server = ConfigServer::Start();
    if (!server) _exit(3);
    std::printf("server %d is up\n", static_cast<int>(server->Program().Pid()));
    std::fflush(stdout);
    for (;;) pause();
  }
};
const auto* const kEndsBadly = ::testing::AddGlobalTestEnvironment(new EndsBadly);

// Alive and not a zombie waiting for whoever adopted it.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, name, state;
  return static_cast<bool>(stat >> id >> name >> state) && state != "Z";
}

TEST(HarnessTest, WhatATestStartedEndsWithItHoweverItEnds) {
  struct Case {
    const char* name;
    int end;  // the signal that ends the test program
  } cases[] = {
      {"crashed", SIGSEGV},
      {"killed", SIGKILL},
  };
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv(kStartVariable, "1", 1);
    // A test to run, without which no environment is set up; it never comes to run it.
    auto program = Process::Start(self, {"--gtest_filter=HarnessTest.*"});
    unsetenv(kStartVariable);
    ASSERT_TRUE(program);
    ASSERT_TRUE(program->WaitForOutput(" is up\n", 10s)) << program->Stderr();
    std::smatch m;
    const std::string out = program->Stdout();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("server ([0-9]+) is up"))) << out;
    const pid_t server = std::stoi(m[1]);
    ASSERT_TRUE(Alive(server));
    program->Signal(c.end);
    program->Wait(10s);
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i) {
      gone = !Alive(server);
      if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << "the stand-in server " << server << " outlived its test program";
    if (!gone) kill(server, SIGKILL);
  }
}

}  // namespace
}  // namespace e2e
