// The editor's private folder on Windows: making it, writing its program, removing it.
//
// Paths reach the file functions in the \\?\ form, so that a temporary folder of any length
// holds the folder and its program; callers keep seeing ordinary paths.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "platform/folder.h"
#include "platform/random.h"
#include "platform/win32.h"

namespace platform {
namespace {

using win32::Handle;
using win32::LastError;

// The system's temporary folder (from TMP, TEMP, USERPROFILE or the Windows folder), ending
// in a backslash, however long it is.
Result<std::wstring> TempPath() {
  std::wstring buffer(MAX_PATH + 1, L'\0');
  for (;;) {
    // Too small a buffer gives the size it needs, its NUL included; else the length.
    const DWORD n = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n == 0) return {L"", LastError()};
    if (n < buffer.size()) {
      buffer.resize(n);
      return {buffer, {}};
    }
    buffer.resize(n);
  }
}

// A folder on a volume without access lists (FAT, exFAT) drops the one it is given: any user
// could then replace the program before it starts.
Error RequireAccessLists(const std::wstring& extended_temp, const std::wstring& temp) {
  Handle folder(CreateFileW(extended_temp.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder) return LastError();
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(folder.get(), nullptr, 0, nullptr, nullptr, &flags, nullptr,
                                     0)) {
    return LastError();
  }
  if (flags & FILE_PERSISTENT_ACLS) return {};
  return Error("the temporary folder " + win32::Narrow(temp) +
               " is on a volume that keeps no access lists (such as FAT or exFAT), where the "
               "editor's folder cannot be kept private; set TEMP and TMP to a folder on an NTFS "
               "volume");
}

}  // namespace

Result<std::string> MakeTempFolder(std::string_view prefix) {
  auto [temp, temp_err] = TempPath();
  if (temp_err) return {"", temp_err};
  auto [extended_temp, extended_err] = win32::ExtendedPath(temp);
  if (extended_err) return {"", extended_err};
  if (Error err = RequireAccessLists(extended_temp, temp)) return {"", err};
  auto [descriptor, descriptor_err] = win32::PrivateDescriptor();
  if (descriptor_err) return {"", descriptor_err};
  SECURITY_ATTRIBUTES sa{sizeof sa, descriptor.get(), FALSE};
  for (int attempt = 0;; ++attempt) {
    std::vector<std::byte> random(8);
    if (Error err = FillRandom(random)) return {"", err};
    std::wstring name = win32::Widen(prefix);
    for (std::byte b : random) {
      constexpr wchar_t kHex[] = L"0123456789abcdef";
      name.push_back(kHex[std::to_integer<int>(b) >> 4]);
      name.push_back(kHex[std::to_integer<int>(b) & 15]);
    }
    // Fails when the name exists: a folder is never reused.
    if (CreateDirectoryW((extended_temp + name).c_str(), &sa)) {
      return {win32::Narrow(win32::OrdinaryPath(extended_temp + name)), {}};
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS || attempt == 100) return {"", LastError()};
  }
}

Error WriteNewFile(const std::string& path, std::span<const std::byte> bytes) {
  auto [extended, err] = win32::ExtendedPath(win32::Widen(path));
  if (err) return err;
  // The folder's access list passes on to the file: only the user may read, write and run it.
  Handle file(CreateFileW(extended.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return LastError();
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!WriteFile(file.get(), bytes.data(), n, &written, nullptr)) return LastError();
    bytes = bytes.subspan(written);
  }
  return {};
}

namespace {

using Clock = std::chrono::steady_clock;

// Removes a tree through handles, never by following a name out of it.
//
// Each entry is opened by its path with FILE_FLAG_OPEN_REPARSE_POINT, which opens a link
// (junction or symbolic link) itself rather than what it points to, and everything else is
// decided on that handle: that it is the entry the walk listed (its file ID, so a path that
// leads elsewhere since, through a folder on the way swapped for a junction, is refused),
// whether it is a link (removed itself), a folder (listed through the handle) or a file, and
// its removal, which deletes what the handle holds whatever bears its name by then.
//
// The walk keeps no handle open below the entry at hand and does not recurse: a stack holds,
// for each folder on the way down, the entries still to visit, so a tree of any depth costs
// memory in proportion to its names, not stack or handles.
class TreeRemover {
 public:
  // Another program (a virus scanner, an indexer) may hold a file, or keep a deleted one in
  // its folder until it lets go; a scanner that looks the editor's program up in its cloud
  // holds it for seconds. The whole removal waits for that at most this long, in pauses that
  // start short and back off. It stays below the five seconds without progress after which
  // the end of the process gives up on a removal.
  static constexpr auto kPatience = std::chrono::milliseconds(4000);
  static constexpr DWORD kFirstPauseMs = 20;
  static constexpr DWORD kLongestPauseMs = 500;

  explicit TreeRemover(RemovalProgress* progress) : progress_(progress) {}

  Error Remove(const std::wstring& path) {
    auto [extended, err] = win32::ExtendedPath(path);
    if (err) return err;
    path_ = std::move(extended);
    Visit(std::nullopt);
    while (!levels_.empty()) {
      Level& level = levels_.back();
      path_.resize(level.path_length);
      if (level.entries.empty()) {
        const Id id = level.id;
        levels_.pop_back();
        RemoveEmptied(id);
        continue;
      }
      const Entry entry = std::move(level.entries.back());
      level.entries.pop_back();
      path_ += L'\\';
      path_ += entry.name;
      Visit(entry.id);  // may add a level: `level` is not used after this
    }
    return first_;
  }

 private:
  struct Id {
    DWORD volume;
    ULONGLONG file;
  };
  struct Entry {
    std::wstring name;
    ULONGLONG id;  // as the listing gave it
    bool folder;   // as the listing gave it: a link to a folder counts as a file here
  };
  struct Level {
    std::vector<Entry> entries;  // still to visit
    std::size_t path_length;     // of the folder's path, in path_
    Id id;                       // of the folder
  };

  // Opens the entry at path_ itself, also for listing when `list` and the entry allows it (a
  // file the editor made unreadable refuses that). Waits a while for another program that
  // holds it without sharing, or keeps it deleted but not yet gone.
  Handle Open(bool list, DWORD& code) {
    const DWORD access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
    const auto open = [&](DWORD more) {
      return Handle(CreateFileW(
          path_.c_str(), access | more, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
          nullptr));
    };
    for (;;) {
      Handle h = open(list ? FILE_LIST_DIRECTORY : 0);
      if (!h && list && GetLastError() == ERROR_ACCESS_DENIED) h = open(0);
      if (h) return h;
      code = GetLastError();
      const bool held = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED;
      if (!held || !Patient()) return Handle();
      Pause();
    }
  }

  // Opens the entry at path_ and checks that it is the one expected: on the root's volume,
  // with the file ID its folder's listing gave (any for the root itself).
  Handle OpenExpected(bool list, std::optional<ULONGLONG> file, BY_HANDLE_FILE_INFORMATION& info) {
    DWORD code = 0;
    Handle h = Open(list, code);
    if (!h) {
      if (!Gone(code)) Keep(code);
      return Handle();
    }
    if (!GetFileInformationByHandle(h.get(), &info)) {
      Keep(GetLastError());
      return Handle();
    }
    const Id id{info.dwVolumeSerialNumber,
                (ULONGLONG{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    if (!root_) root_ = id;
    if (id.volume != root_->volume || (file && id.file != *file)) {
      Keep(ERROR_CANT_ACCESS_FILE);
      return Handle();
    }
    return h;
  }

  // Removes the entry at path_ if it is no folder, else lists it onto the stack.
  void Visit(std::optional<ULONGLONG> file) {
    BY_HANDLE_FILE_INFORMATION info{};
    Handle h = OpenExpected(true, file, info);
    if (!h) return;
    const DWORD attributes = info.dwFileAttributes;
    // A link, even one to a folder, is removed itself: what it points to is not ours.
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      // A program file stays undeletable for a moment after its process has ended, and
      // while a scanner maps it.
      for (;;) {
        const DWORD code = MarkDeleted(h.get(), attributes);
        if (code == ERROR_SUCCESS) return Removed();
        if (code != ERROR_ACCESS_DENIED || !Patient()) return Keep(code);
        Pause();
      }
    }
    ClearReadOnly(h.get(), attributes);
    Level level{
        {},
        path_.size(),
        {info.dwVolumeSerialNumber, (ULONGLONG{info.nFileIndexHigh} << 32) | info.nFileIndexLow}};
    if (List(h.get(), level.entries)) {
      // Entries are visited from the back: files first, then subfolders, so that what lies at
      // the top of the tree (the editor's program) goes before the walk goes down.
      std::stable_partition(level.entries.begin(), level.entries.end(),
                            [](const Entry& e) { return e.folder; });
      levels_.push_back(std::move(level));
    }
  }

  // Removes the folder at path_, whose entries the walk has removed.
  void RemoveEmptied(const Id& id) {
    for (;;) {
      BY_HANDLE_FILE_INFORMATION info{};
      Handle h = OpenExpected(false, id.file, info);
      if (!h) return;
      const DWORD code = MarkDeleted(h.get(), info.dwFileAttributes);
      // A file deleted while another program held it stays in the folder until it lets go.
      if (code == ERROR_SUCCESS) return Removed();
      const bool held = code == ERROR_DIR_NOT_EMPTY || code == ERROR_ACCESS_DENIED;
      if (!held || !Patient()) return Keep(code);
      h.reset();
      Pause();
    }
  }

  // Deletes what `h` holds, once every handle to it is closed.
  static DWORD MarkDeleted(HANDLE h, DWORD attributes) {
    // Read-only blocks deleting a file or a folder, and (under Wine) the files of a read-only
    // folder.
    ClearReadOnly(h, attributes);
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition)) {
      return ERROR_SUCCESS;
    }
    return GetLastError();
  }

  static void ClearReadOnly(HANDLE h, DWORD attributes) {
    if (!(attributes & FILE_ATTRIBUTE_READONLY)) return;
    FILE_BASIC_INFO basic{};  // times of zero are left as they are
    basic.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
  }

  // The entries of the folder `h`, read through the handle.
  bool List(HANDLE h, std::vector<Entry>& entries) {
    std::vector<DWORD> buffer(16384);  // DWORD-aligned, as the records are
    const std::size_t bytes = buffer.size() * sizeof(DWORD);
    for (;;) {
      if (!GetFileInformationByHandleEx(h, FileIdBothDirectoryInfo, buffer.data(),
                                        static_cast<DWORD>(bytes))) {
        const DWORD code = GetLastError();
        if (code == ERROR_NO_MORE_FILES) return true;
        Keep(code);
        return false;
      }
      const auto* record = reinterpret_cast<const unsigned char*>(buffer.data());
      for (;;) {
        const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(record);
        std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..") {
          const bool folder = (info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                              !(info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
          entries.push_back(
              {std::move(name), static_cast<ULONGLONG>(info->FileId.QuadPart), folder});
        }
        if (info->NextEntryOffset == 0) break;
        record += info->NextEntryOffset;
      }
    }
  }

  static bool Gone(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  }

  // True while there is still time to wait for another program to let go.
  bool Patient() {
    if (!deadline_) deadline_ = Clock::now() + kPatience;
    return Clock::now() < *deadline_;
  }

  // Waits before the next try on what another program holds, longer each time, never past
  // the end of the patience.
  void Pause() {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
    Sleep(static_cast<DWORD>(std::clamp<long long>(left, 0, pause_ms_)));
    pause_ms_ = std::min(pause_ms_ * 2, kLongestPauseMs);
  }

  void Removed() {
    if (progress_) progress_->Add();
    pause_ms_ = kFirstPauseMs;  // the next file held is a new wait
  }

  void Keep(DWORD code) {
    if (!first_) first_ = win32::SystemError(code);
  }

  RemovalProgress* progress_;
  std::wstring path_;  // of the entry at hand, in the \\?\ form
  std::vector<Level> levels_;
  std::optional<Id> root_;
  Error first_;
  std::optional<Clock::time_point> deadline_;
  DWORD pause_ms_ = kFirstPauseMs;
};

}  // namespace

Error RemoveTree(const std::string& path) {
  return TreeRemover(nullptr).Remove(win32::Widen(path));
}

Error RemoveTree(const std::string& path, RemovalProgress& progress) {
  return TreeRemover(&progress).Remove(win32::Widen(path));
}

}  // namespace platform
