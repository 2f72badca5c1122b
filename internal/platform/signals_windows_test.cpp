// The time the Windows console handler allows itself after the console closes, from the user's
// settings.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace platform {
namespace {

constexpr const wchar_t* kDesktop = L"Control Panel\\Desktop";
constexpr const wchar_t* kNames[2] = {L"HungAppTimeout", L"WaitToKillAppTimeout"};

// A value that is missing, not REG_SZ or too long for the buffer reads as nullopt. RegGetValueW
// counts the size in bytes and ends the text with a NUL.
std::optional<std::wstring> Read(const wchar_t* name) {
  wchar_t text[256];
  DWORD size = sizeof text;
  if (RegGetValueW(HKEY_CURRENT_USER, kDesktop, name, RRF_RT_REG_SZ, nullptr, text, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(text);
}

// No value means the setting is deleted, which is how a case leaves it unset. A failed ASSERT_EQ
// returns from this function only; the calling test goes on.
void Write(const wchar_t* name, const std::optional<std::wstring>& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kDesktop, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  if (value) {
    // REG_SZ data includes its terminator: "5000" takes (4 + 1) * 2 = 10 bytes.
    const std::size_t bytes = (value->size() + 1) * sizeof(wchar_t);
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                   static_cast<DWORD>(bytes));
  } else {
    RegDeleteValueW(key, name);
  }
  RegCloseKey(key);
}

TEST(SignalsWindowsTest, TheEndingAllowanceFollowsTheUsersTimeouts) {
  // The cases overwrite the user's real settings, so these are read first.
  const std::optional<std::wstring> saved[2] = {Read(kNames[0]), Read(kNames[1])};
  struct Case {
    const char* name;
    std::optional<std::wstring> hung, wait_to_kill;
    long long want_ms;
  };
  // The smallest of 5000 and the usable settings is wanted: "1000ms" is passed over, so 4000 wins
  // there.
  const Case cases[] = {
      {"neither set", std::nullopt, std::nullopt, 5000},
      {"Windows' defaults", L"5000", L"20000", 5000},
      {"a shorter hang time-out", L"2000", std::nullopt, 2000},
      {"the shorter of the two", L"3000", L"1500", 1500},
      {"both longer than the close allows", L"8000", L"20000", 5000},
      {"not a number", L"soon", std::nullopt, 5000},
      {"a number with more after it", L"1000ms", L"4000", 4000},
      {"zero", L"0", std::nullopt, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(kNames[0], c.hung);
    Write(kNames[1], c.wait_to_kill);
    // An expectation, not an assertion: after a mismatch the test still reaches the writes that
    // restore the settings.
    EXPECT_EQ(win32::ConsoleEndingAllowance().count(), c.want_ms);
  }
  Write(kNames[0], saved[0]);
  Write(kNames[1], saved[1]);
}

}  // namespace
}  // namespace platform
