// What the editor tests share: the launcher built for the stand-in configuration server, with
// the fake editor of fake_editor.sh (or the bundled one) built in, and a fixture that gives
// each test its own temporary folder and checks that nothing of a launch is left there, and
// that no editor it started is still running.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {

namespace fs = std::filesystem;

inline const std::string kFakeLauncher = VK7R_FAKE_LAUNCHER;
inline const std::string kQuickLauncher = VK7R_QUICK_LAUNCHER;
inline const std::string kHoldLauncher = VK7R_HOLD_LAUNCHER;
inline const std::string kShortRequestLauncher = VK7R_SHORT_REQUEST_LAUNCHER;
inline const std::string kBundledLauncher = VK7R_BUNDLED_LAUNCHER;
inline const std::string kFakeAddress =
    "http://127.0.0.1:9/#AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
inline const std::string kVIN = "1HGBH41JXMN109186";

std::string Read(const fs::path& file);
void Write(const fs::path& file, const std::string& text);

// Alive and not a zombie waiting for whoever adopted it.
bool Alive(pid_t pid);

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 3s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The body of a refused open-editor request.
std::string RefusalBody(const std::string& error);

class EditorTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void StartServer(const std::vector<std::string>& extra = {});
  // Checked with ASSERT_TRUE(Started(r)) by the caller.
  Running Start(const std::string& program, const std::vector<std::string>& args = {});

  // The process ids the fake editors wrote to the list `list` ("pids": the editors
  // themselves; "strays": what they left running on purpose).
  std::vector<pid_t> Pids(const char* list);
  std::vector<pid_t> EditorPids() { return Pids("pids"); }

  Answer Login(const Running& r, const std::string& vin = kVIN);

  // What the next fake editor does (see fake_editor.sh).
  void Mode(const std::string& mode) { Write(fake_ / "mode", mode); }

  fs::path base_, tmp_, fake_;
  std::unique_ptr<ConfigServer> server_;
};

}  // namespace e2e
