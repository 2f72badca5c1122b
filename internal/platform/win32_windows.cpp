#include "platform/win32.h"
// windows.h (through win32.h) first: sddl.h needs its types.
#include <sddl.h>

#include <climits>
#include <vector>

namespace platform::win32 {

std::wstring Widen(std::string_view utf8) {
  // The API takes an int length and rejects zero. Empty and oversized input both give an empty
  // string, with no error.
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  // With an explicit length no NUL is counted: the two UTF-8 bytes of "é" give n = 1.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty() || wide.size() > INT_MAX) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

Error SystemError(DWORD code, HMODULE module) {
  wchar_t* buffer = nullptr;
  // ALLOCATE_BUFFER makes the call store a pointer to memory of its own in `buffer`, hence the
  // casts below and the LocalFree. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // arguments are passed.
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  // English where the system has it: these texts reach logs and the page as they are.
  DWORD n = FormatMessageW(flags, module, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // Language 0 lets the system choose one when the English lookup fails.
  if (n == 0) {
    n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  }
  std::string text;
  if (n > 0 && buffer != nullptr) {
    text = Narrow(std::wstring_view(buffer, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
      text.pop_back();
    }
  }
  if (buffer != nullptr) LocalFree(buffer);
  // Also covers a message that was nothing but stripped characters; code 5 would read "Windows
  // error 5".
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return Error(text, std::error_code(static_cast<int>(code), std::system_category()));
}

Error LastError() { return SystemError(GetLastError()); }

namespace {

constexpr std::wstring_view kExtended = L"\\\\?\\";
constexpr std::wstring_view kExtendedUnc = L"\\\\?\\UNC\\";

}  // namespace

Result<std::wstring> ExtendedPath(std::wstring_view path) {
  if (path.starts_with(kExtended)) return {std::wstring(path), {}};
  // The call below needs a terminating NUL, which a view does not promise.
  const std::wstring given(path);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    // Too small a buffer gives the size it needs, its NUL included; else the length.
    const DWORD n =
        GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return {L"", LastError()};
    // A 300-character result first returns 301 against the 260 of MAX_PATH; the buffer grows to
    // 301 and the next call returns 300, which fits.
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  // A device path (\\.\NUL) is no file's.
  if (full.starts_with(L"\\\\.\\")) return {full, {}};
  // \\server\share becomes \\?\UNC\server\share, its two leading backslashes dropped; C:\a becomes
  // \\?\C:\a below.
  if (full.starts_with(L"\\\\")) return {std::wstring(kExtendedUnc) + full.substr(2), {}};
  return {std::wstring(kExtended) + full, {}};
}

std::wstring OrdinaryPath(std::wstring_view path) {
  // Tested first because this prefix also starts with kExtended, which would leave
  // UNC\server\share.
  if (path.starts_with(kExtendedUnc))
    return L"\\\\" + std::wstring(path.substr(kExtendedUnc.size()));
  if (path.starts_with(kExtended)) return std::wstring(path.substr(kExtended.size()));
  return std::wstring(path);
}

Result<SecurityDescriptor> PrivateDescriptor() {
  HANDLE token_handle = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token_handle)) {
    return {nullptr, LastError()};
  }
  Handle token(token_handle);
  DWORD size = 0;
  // Expected to fail: it only supplies the size.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return {nullptr, LastError()};
  }
  wchar_t* sid = nullptr;
  // The SID lies inside `buffer`, which has to stay alive until the conversion is done.
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    return {nullptr, LastError()};
  }
  // P: protected from inheriting the parent's entries; OICI: passed on to files and folders.
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
  // The string is already copied into `sddl`, so freeing it here covers both returns below.
  LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return {nullptr, LastError()};
  }
  return {SecurityDescriptor(descriptor), {}};
}

}  // namespace platform::win32
