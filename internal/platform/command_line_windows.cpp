#include "platform/command_line.h"
#include "platform/win32.h"

namespace platform {

namespace win32 {

void AppendQuoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line.append(arg);
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

std::vector<std::wstring> SplitCommandLine(std::wstring_view line) {
  std::vector<std::wstring> args;
  std::size_t i = 0;
  const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  // The program's name is a path: quotes only group, and backslashes are plain.
  std::wstring program;
  bool quoted = false;
  for (; i < line.size() && (quoted || !blank(line[i])); ++i) {
    if (line[i] == L'"') {
      quoted = !quoted;
    } else {
      program.push_back(line[i]);
    }
  }
  args.push_back(std::move(program));

  for (;;) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size()) return args;
    std::wstring arg;
    quoted = false;
    while (i < line.size() && (quoted || !blank(line[i]))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == L'\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == L'"') {
        // Backslashes count only before a quote: each pair gives one, and an odd one out
        // makes the quote a plain character.
        arg.append(backslashes / 2, L'\\');
        if (backslashes % 2 == 1) {
          arg.push_back(L'"');
        } else if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
          arg.push_back(L'"');  // a doubled quote inside quotes is one quote
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
        continue;
      }
      arg.append(backslashes, L'\\');
      if (i < line.size() && (quoted || !blank(line[i]))) arg.push_back(line[i++]);
    }
    args.push_back(std::move(arg));
  }
}

}  // namespace win32

std::vector<std::string> Args(int, char**) {
  std::vector<std::string> args;
  for (const std::wstring& arg : win32::SplitCommandLine(GetCommandLineW())) {
    args.push_back(win32::Narrow(arg));
  }
  return args;
}

std::optional<std::string> Getenv(std::string_view name) {
  const std::wstring wide_name = win32::Widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    // 0 is also the length of an empty value; only the error code tells them apart.
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (n < value.size()) {
      value.resize(n);
      return win32::Narrow(value);
    }
    value.resize(n);  // too small: n is the size needed, its NUL included
  }
}

}  // namespace platform
