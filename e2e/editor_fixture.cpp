#include "editor_fixture.h"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace e2e {

std::string Read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, name, state;
  return static_cast<bool>(stat >> id >> name >> state) && state != "Z";
}

std::string RefusalBody(const std::string& error) {
  return R"({"error":")" + error +
         R"(","result":{"url":""}})"
         "\n";
}

void EditorTest::SetUp() {
  std::string base = fs::temp_directory_path() / "vk7r-e2e-editor-XXXXXX";
  ASSERT_NE(mkdtemp(base.data()), nullptr);
  base_ = base;
  tmp_ = base_ / "tmp";
  fake_ = base_ / "fake";
  fs::create_directories(tmp_);
  fs::create_directories(fake_);
  // The launcher and the editor inherit these.
  setenv("TMPDIR", tmp_.c_str(), 1);
  setenv("VK7R_FAKE_DIR", fake_.c_str(), 1);
}

void EditorTest::TearDown() {
  // What an editor left behind on purpose is the test's to end: the launcher leaves alone
  // what an editor started.
  for (pid_t pid : Pids("strays")) kill(pid, SIGKILL);
  for (const auto& entry : fs::directory_iterator(tmp_)) {
    ADD_FAILURE() << "left behind: " << entry.path();
  }
  for (pid_t pid : EditorPids()) {
    EXPECT_TRUE(Eventually([&] { return !Alive(pid); })) << "editor " << pid << " still runs";
    kill(pid, SIGKILL);
  }
  unsetenv("TMPDIR");
  unsetenv("VK7R_FAKE_DIR");
  if (!HasFailure()) fs::remove_all(base_);
}

void EditorTest::StartServer(const std::vector<std::string>& extra) {
  server_ = ConfigServer::Start(extra);
  ASSERT_TRUE(server_);
}

Running EditorTest::Start(const std::string& program, const std::vector<std::string>& args) {
  return StartLauncher(program, args);
}

std::vector<pid_t> EditorTest::Pids(const char* list) {
  std::vector<pid_t> pids;
  std::ifstream in(fake_ / list);
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

Answer EditorTest::Login(const Running& r, const std::string& vin) {
  return Exchange(r.banner, ApiRequest(r.banner, "/api/login", R"({"vin":")" + vin + "\"}"));
}

}  // namespace e2e
