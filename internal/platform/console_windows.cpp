#include <windows.h>

#include <algorithm>
#include <iterator>
#include <mutex>

#include "platform/console_internal.h"
#include "platform/win32.h"

namespace platform {

namespace {

// A raster font (Windows 7's default for a new console) has glyphs for the OEM code page
// only: the em dash, and outside Russian systems the Cyrillic letters too, show as "?" however
// they are written. A TrueType font has them. The console's font belongs to the whole
// console, so this is done once, and only when the font is a raster one: a font the user
// chose stays. Lucida Console comes with every Windows served, Cyrillic and em dash included;
// the height stays as it was, the width follows from it. A console in an East Asian code page
// offers none of the Western faces, only its own (MS Gothic, NSimSun, GulimChe, MingLiU), and
// its raster font is made for that code page: the font stays there. Code pages 932, 936 and 949
// have the Cyrillic letters; 950 has none, so a Traditional Chinese console shows them as "?"
// (its own face, MingLiU, would be the way to give them).
void UseTrueTypeFont(HANDLE console) {
  switch (GetConsoleOutputCP()) {
    case 932:  // Japanese
    case 936:  // Simplified Chinese
    case 949:  // Korean
    case 950:  // Traditional Chinese
      return;
  }
  CONSOLE_FONT_INFOEX font{};
  font.cbSize = sizeof font;
  if (!GetCurrentConsoleFontEx(console, FALSE, &font)) return;
  // A console without a font size draws no font of its own (a terminal shows the text).
  if ((font.FontFamily & TMPF_TRUETYPE) || font.dwFontSize.Y == 0) return;
  CONSOLE_FONT_INFOEX truetype{};
  truetype.cbSize = sizeof truetype;
  truetype.dwFontSize.Y = font.dwFontSize.Y;
  truetype.FontFamily = FF_DONTCARE;
  truetype.FontWeight = FW_NORMAL;
  constexpr wchar_t kFace[] = L"Lucida Console";
  std::copy(std::begin(kFace), std::end(kFace), truetype.FaceName);
  SetCurrentConsoleFontEx(console, FALSE, &truetype);  // a console that refuses keeps its own
}

Error Write(DWORD which, std::string_view utf8) {
  HANDLE out = GetStdHandle(which);
  if (out == INVALID_HANDLE_VALUE) return win32::LastError();
  if (out == nullptr) return {};  // no standard output at all (a detached process)
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) {
    static std::once_flag font_checked;
    std::call_once(font_checked, UseTrueTypeFont, out);
    // A console shows characters, not bytes: the wide call is right whatever the code page.
    std::wstring wide = win32::Widen(utf8);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD written = 0;
      const DWORD n = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 16384));
      if (!WriteConsoleW(out, rest.data(), n, &written, nullptr)) return win32::LastError();
      if (written == 0) return Error(std::make_error_code(std::errc::io_error));
      rest.remove_prefix(written);
    }
    return {};
  }
  while (!utf8.empty()) {
    DWORD written = 0;
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(utf8.size(), 1u << 20));
    if (!WriteFile(out, utf8.data(), n, &written, nullptr)) return win32::LastError();
    if (written == 0) return Error(std::make_error_code(std::errc::io_error));
    utf8.remove_prefix(written);
  }
  return {};
}

}  // namespace

namespace internal {

Error WriteStream(Stream stream, std::string_view utf8) {
  return Write(stream == Stream::kStdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, utf8);
}

}  // namespace internal
}  // namespace platform
