// An editor's output for tests: hands out its chunks one read at a time, then the end of the
// output (or a failure). Shared by the first-line reader's unit test and its fuzz target.
#pragma once

#include <algorithm>
#include <deque>
#include <string>
#include <system_error>

#include "platform/process.h"

namespace app::test_support {

class ChunkedPipe : public platform::OutputPipe {
 public:
  ChunkedPipe(std::deque<std::string> chunks, bool fail)
      : chunks_(std::move(chunks)), fail_(fail) {}
  platform::Result<std::size_t> Read(std::span<char> buffer) override {
    if (chunks_.empty()) {
      if (fail_) return {0, platform::Error(std::errc::io_error)};
      return {0, {}};
    }
    std::string& chunk = chunks_.front();
    const std::size_t n = std::min(buffer.size(), chunk.size());
    std::copy_n(chunk.begin(), n, buffer.begin());
    chunk.erase(0, n);
    if (chunk.empty()) chunks_.pop_front();
    return {n, {}};
  }
  void StopWaiting() override {}

 private:
  std::deque<std::string> chunks_;
  bool fail_;
};

}  // namespace app::test_support
