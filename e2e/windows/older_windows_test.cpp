// Which of the programs' ways for older Windows this system leads to. The programs choose by
// what Windows accepts, never by its version number: this checks that Windows refuses what its
// version lacks, and prints the way taken here as a "note:" line, so that a run under a given
// Windows version (Wine's included) shows which ways it reached.
#include <gtest/gtest.h>
#include <windows.h>
#include <winhttp.h>

#include <cstdio>

#include "platform/test_support.h"

namespace {

struct Version {
  DWORD major = 0, minor = 0, build = 0;
  bool AtLeast(DWORD want_major, DWORD want_minor) const {
    return major > want_major || (major == want_major && minor >= want_minor);
  }
};

// The version Windows reports of itself: RtlGetVersion, unlike GetVersionEx, does not depend on
// the program's manifest.
Version Reported() {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  using Get = LONG(WINAPI*)(OSVERSIONINFOW*);
  const auto get = reinterpret_cast<Get>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  if (get == nullptr || get(&info) != 0) return {};
  return {info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber};
}

// A choice that does not follow the reported version fails on Windows; Wine reports the version
// it is set to but answers as its own code does, which is said.
void FollowsVersion(bool follows, const char* what, bool taken) {
  if (follows) return;
  EXPECT_TRUE(platform::testing::UnderWine())
      << "Windows " << (taken ? "takes " : "refuses ") << what << ", unlike its version";
  std::printf("note: Wine %s %s whatever version it reports\n", taken ? "takes" : "refuses", what);
}

TEST(OlderWindows, WaysTakenFollowTheReportedVersion) {
  const Version version = Reported();
  ASSERT_NE(version.major, 0u) << "no version reported";
  std::printf("note: Windows reports %lu.%lu.%lu\n", version.major, version.minor, version.build);

  // WinHTTP finds the proxy itself from Windows 8.1 on; before, the launcher looks it up on a
  // thread of its own, from the user's settings.
  HINTERNET automatic = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  const bool takes_automatic = automatic != nullptr;
  if (automatic != nullptr) WinHttpCloseHandle(automatic);
  std::printf("note: %s\n", takes_automatic
                                ? "WinHTTP finds the proxy itself (Windows 8.1 and later)"
                                : "WinHTTP refuses the automatic proxy: the launcher looks the "
                                  "proxy up itself, on a thread of its own (before Windows 8.1)");
  FollowsVersion(takes_automatic == version.AtLeast(6, 3), "the automatic proxy", takes_automatic);

  // TLS 1.3 is offered where WinHTTP knows it; elsewhere TLS 1.2 alone is asked for, which
  // Windows 7 would otherwise not offer at all.
  HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  ASSERT_NE(session, nullptr) << GetLastError();
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  const bool takes_tls13 =
      WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
  const bool takes_tls12 =
      WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  WinHttpCloseHandle(session);
  EXPECT_TRUE(takes_tls12) << "TLS 1.2 refused: " << GetLastError();
  std::printf("note: %s\n", takes_tls13 ? "WinHTTP takes TLS 1.3 and 1.2"
                                        : "WinHTTP refuses TLS 1.3: TLS 1.2 alone is asked for");
  if (!version.AtLeast(6, 2)) FollowsVersion(!takes_tls13, "TLS 1.3", takes_tls13);
}

}  // namespace
