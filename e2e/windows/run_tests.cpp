// run-tests: runs every test program in its folder, one after the other, shows what they
// print, and ends with one line, "N passed, M failed" (tests, counted as the programs report
// them; a program that ends without a report, or with a failure status and none counted,
// counts as one failed test). Exit status 0 when nothing failed.
#include <algorithm>
#include <string>
#include <vector>

#include "child.h"
#include "platform/console.h"
#include "platform/win32.h"

namespace {

using platform::win32::Narrow;
using platform::win32::Widen;

// The test programs beside this one, in name order.
std::vector<std::string> TestPrograms() {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(Widen(e2e::Beside("*_test.exe")).c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    names.push_back(Narrow(found.cFileName));
  } while (FindNextFileW(find, &found));
  FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

// The number in GoogleTest's summary line that starts with `tag`, such as "[  PASSED  ] 12
// tests."; nothing when there is no such line.
std::optional<int> Count(const std::string& output, std::string_view tag) {
  for (std::size_t at = output.find(tag); at != std::string::npos; at = output.find(tag, at + 1)) {
    if (at != 0 && output[at - 1] != '\n') continue;
    std::size_t digits = at + tag.size();
    while (digits < output.size() && output[digits] == ' ') ++digits;
    int n = 0;
    bool any = false;
    for (; digits < output.size() && output[digits] >= '0' && output[digits] <= '9'; ++digits) {
      n = n * 10 + (output[digits] - '0');
      any = true;
    }
    if (any) return n;
  }
  return std::nullopt;
}

}  // namespace

int main() {
  int passed = 0, failed = 0;
  for (const std::string& name : TestPrograms()) {
    platform::WriteStdout("== " + name + "\n");
    auto [child, err] = e2e::Child::Start(name, {"--gtest_brief=1"});
    if (err) {
      platform::WriteStdout("cannot start: " + err.Text() + "\n");
      ++failed;
      continue;
    }
    std::string output;
    child->Pump([&](std::string_view piece) {
      platform::WriteStdout(piece);
      output.append(piece);
    });
    const int status = child->Wait(std::chrono::minutes(10)).value_or(-1);
    const std::optional<int> ok = Count(output, "[  PASSED  ]");
    int bad = Count(output, "[  FAILED  ]").value_or(0);
    if (!ok || (status != 0 && bad == 0)) {
      platform::WriteStdout(name + " ended with status " + std::to_string(status) +
                            " and no complete report\n");
      bad = std::max(bad, 1);
    }
    passed += ok.value_or(0);
    failed += bad;
  }
  platform::WriteStdout(std::to_string(passed) + " passed, " + std::to_string(failed) +
                        " failed\n");
  return failed == 0 ? 0 : 1;
}
