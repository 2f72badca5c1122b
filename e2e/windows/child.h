// Starting the programs under test on Windows and reading what they print, for the test
// bundle's runner and its end-to-end test. Programs are started as a console user starts them:
// sharing our console, in no job of ours.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/win32.h"

namespace e2e {

using namespace std::chrono_literals;

// The full path of `name` in the folder of this program.
std::string Beside(const std::string& name);

class Child {
 public:
  // Starts `program` with `args`, our environment, no standard input and our standard error.
  // Its standard output goes to `output` when given (a console screen buffer, say), else to a
  // pipe that ReadLine and Pump read. `flags` are added to the creation flags
  // (CREATE_NEW_PROCESS_GROUP). A program named without a folder is the one beside this one.
  static platform::Result<std::unique_ptr<Child>> Start(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        DWORD flags = 0, HANDLE output = nullptr);
  // Ends the process by force if it still runs.
  ~Child();

  DWORD Id() const { return id_; }
  // The next line of output without its line end; nothing when the output ends or `wait`
  // passes first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds wait = 20s);
  // Hands every piece of output to `sink` as it comes, until the output ends.
  void Pump(const std::function<void(std::string_view)>& sink);
  // The exit status; nothing, after ending the process by force, when `wait` passes first.
  std::optional<int> Wait(std::chrono::milliseconds wait = 20s);

 private:
  platform::win32::Handle process_;
  platform::win32::Handle output_;
  DWORD id_ = 0;
  std::string pending_;  // output read beyond the last line handed out
};

}  // namespace e2e
