#include <windows.h>
// windows.h first: the others need its types.
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/random.h"
#include "platform/win32.h"

namespace platform {
namespace {

using win32::Handle;
using win32::LastError;

// How often, and how far apart, starting a program is tried again while something holds its file.
constexpr int kStartRetries = 10;
constexpr DWORD kStartRetryMs = 100;

// `bytes` random bytes in lower-case hex: a name nobody can guess.
Result<std::string> RandomHex(std::size_t bytes) {
  std::vector<std::byte> random(bytes);
  if (Error err = FillRandom(random)) return {"", err};
  std::string hex;
  for (std::byte b : random) {
    constexpr char kHex[] = "0123456789abcdef";
    hex.push_back(kHex[std::to_integer<int>(b) >> 4]);
    hex.push_back(kHex[std::to_integer<int>(b) & 15]);
  }
  return {hex, {}};
}

class WindowsProcess : public Process {
 public:
  WindowsProcess(Handle process, Handle job) : process_(std::move(process)), job_(std::move(job)) {}

  Error Kill() override {
    std::lock_guard lock(mu_);
    if (!process_) return {};  // waited for: it has ended, and what it left running is not ours
    // The job holds the editor and whatever it started; without one (the launcher itself sits
    // in a job that allows no nesting, before Windows 8) only the editor can be ended.
    BOOL ok = job_ ? TerminateJobObject(job_.get(), 1) : TerminateProcess(process_.get(), 1);
    if (!ok) {
      DWORD code = 0;
      // Ending a process that has already ended is no failure.
      if (GetExitCodeProcess(process_.get(), &code) && code != STILL_ACTIVE) return {};
      return LastError();
    }
    return {};
  }

  Result<int> Wait() override {
    // Only Wait closes the handle, and it is called once: no lock is needed to use it here.
    if (WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) return {0, LastError()};
    DWORD code = 0;
    Error err;
    if (!GetExitCodeProcess(process_.get(), &code)) err = LastError();
    // Windows keeps an ended process's program file locked while any handle to the process is
    // open, so the handles go now, before anyone tries to remove the file.
    std::lock_guard lock(mu_);
    process_.reset();
    job_.reset();
    return {static_cast<int>(code), err};
  }

 private:
  std::mutex mu_;
  Handle process_;  // closed once waited for; guarded by mu_ against Kill
  Handle job_;
};

// Our end of the output pipe is overlapped, so that a read can wait for output and for
// StopWaiting at once; the child's end is an ordinary synchronous handle.
class PipeReader : public OutputPipe {
 public:
  PipeReader(Handle pipe, Handle read_event, Handle stop_event)
      : pipe_(std::move(pipe)),
        read_event_(std::move(read_event)),
        stop_event_(std::move(stop_event)) {}

  Result<std::size_t> Read(std::span<char> buffer) override {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 20));
    if (want == 0) return {0, {}};
    for (;;) {
      if (stopped_) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &available, nullptr)) {
          if (GetLastError() == ERROR_BROKEN_PIPE) return {0, {}};
          return {0, LastError()};
        }
        if (available == 0) return {0, {}};
      }
      DWORD got = 0;
      const DWORD code = ReadOnce(buffer.data(), want, got);
      if (code == ERROR_SUCCESS) {
        // A writer may write nothing, and the read then succeeds with nothing: not the end.
        if (got > 0) return {got, {}};
        continue;
      }
      // Every holder of the writing end has closed it: the output is over.
      if (code == ERROR_BROKEN_PIPE) return {0, {}};
      if (code == ERROR_OPERATION_ABORTED && stopped_) continue;
      return {0, win32::SystemError(code)};
    }
  }

  void StopWaiting() override {
    stopped_ = true;
    SetEvent(stop_event_.get());
  }

 private:
  // One read, waiting until it has finished or StopWaiting cancels it; returns its error code.
  DWORD ReadOnce(char* data, DWORD want, DWORD& got) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = read_event_.get();
    if (!ReadFile(pipe_.get(), data, want, nullptr, &overlapped)) {
      const DWORD code = GetLastError();
      if (code != ERROR_IO_PENDING) return code;
      const HANDLE events[] = {read_event_.get(), stop_event_.get()};
      if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(pipe_.get(), &overlapped);
      }
    }
    // Also a cancelled read is waited for: until it is done it may still write to `data`. A
    // read that finished before the cancel keeps its bytes.
    if (!GetOverlappedResult(pipe_.get(), &overlapped, &got, TRUE)) return GetLastError();
    return ERROR_SUCCESS;
  }

  Handle pipe_;
  Handle read_event_;  // manual-reset, as an overlapped read needs
  Handle stop_event_;  // set for good by StopWaiting
  std::atomic<bool> stopped_ = false;
};

// The output pipe: our overlapped reading end and the child's writing end, which starts
// non-inheritable. An anonymous pipe cannot be overlapped, so this is a named pipe of one
// instance under a random name, created as its first instance and closed to other machines.
Result<std::pair<Handle, Handle>> MakeOutputPipe() {
  auto [suffix, random_err] = RandomHex(16);
  if (random_err) return {{}, random_err};
  const std::wstring name = L"\\\\.\\pipe\\vk7r-config-" + win32::Widen(suffix);
  Handle read(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      nullptr));
  if (!read) return {{}, LastError()};
  // FILE_READ_ATTRIBUTES as an anonymous pipe's writing end has it: programs ask their output
  // handle what it is.
  Handle write(CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write) return {{}, LastError()};
  return {{std::move(read), std::move(write)}, {}};
}

// An inheritable handle to the null device, for standard input.
Result<Handle> OpenNull() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle h(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                       0, nullptr));
  if (!h) return {{}, LastError()};
  return {std::move(h), {}};
}

// The attribute list that names the only handles the child may inherit.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~HandleList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  Error Init() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return LastError();
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return LastError();
    }
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

Result<StartedProcess> StartProcess(const Command& command) {
  auto [pipe, pipe_err] = MakeOutputPipe();
  if (pipe_err) return {{}, pipe_err};
  auto& [read, write] = pipe;
  // Only the child's end is made inheritable, and only for the child, through the handle list
  // below.
  if (!SetHandleInformation(write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return {{}, LastError()};
  }
  Handle read_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle stop_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!read_event || !stop_event) return {{}, LastError()};
  auto [null_in, null_err] = OpenNull();
  if (null_err) return {{}, null_err};

  // Our standard error, as an inheritable copy (the original may not be inheritable).
  Handle err_copy;
  HANDLE err_out = GetStdHandle(STD_ERROR_HANDLE);
  if (err_out != nullptr && err_out != INVALID_HANDLE_VALUE &&
      !win32::IsConsolePseudoHandle(err_out)) {
    HANDLE dup = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), err_out, GetCurrentProcess(), &dup, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
      err_copy.reset(dup);
      err_out = dup;
    }
  }

  std::vector<HANDLE> inherited = {null_in.get(), write.get()};
  if (err_copy) inherited.push_back(err_copy.get());
  HandleList list(inherited);
  if (Error err = list.Init()) return {{}, err};

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.get();
  si.StartupInfo.hStdOutput = write.get();
  si.StartupInfo.hStdError = err_out;
  si.lpAttributeList = list.get();

  const std::wstring program = win32::Widen(command.program);
  std::wstring command_line;
  win32::AppendQuoted(command_line, program);
  for (const std::string& arg : command.args) {
    command_line.push_back(L' ');
    win32::AppendQuoted(command_line, win32::Widen(arg));
  }
  // Entries in the order given, each ended by a NUL, the block by one more.
  std::wstring env_block;
  for (const std::string& entry : command.env) {
    env_block += win32::Widen(entry);
    env_block.push_back(L'\0');
  }
  if (command.env.empty()) env_block.push_back(L'\0');
  env_block.push_back(L'\0');

  // Suspended until it is in its job, so that nothing it starts escapes the job. No console
  // flags: the editor shares the launcher's console, so no window of its own opens.
  PROCESS_INFORMATION pi{};
  for (int retry = 0;; ++retry) {
    std::wstring line = command_line;  // CreateProcessW may write to it
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                       env_block.data(), nullptr, &si.StartupInfo, &pi)) {
      break;
    }
    const DWORD code = GetLastError();
    // A virus scanner reads a new program file before it lets it run, and holds it meanwhile.
    const bool busy = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED;
    if (!busy) return {{}, win32::SystemError(code)};
    if (retry == kStartRetries) {
      return {
          {},
          Error(win32::SystemError(code).Text(), std::make_error_code(std::errc::text_file_busy))};
    }
    Sleep(kStartRetryMs);
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  write.reset();  // only the child holds the writing end now, so its end ends our reads

  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job) {
    // A crash ends the editor at once instead of keeping it alive behind the error-report
    // dialog, so that its end is seen. Nothing ends it when the launcher ends: it may be
    // writing to a car.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    if (!AssignProcessToJobObject(job.get(), process.get())) job.reset();
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    Error err = LastError();
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return {{}, err};
  }

  StartedProcess started;
  started.process = std::make_shared<WindowsProcess>(std::move(process), std::move(job));
  started.output =
      std::make_unique<PipeReader>(std::move(read), std::move(read_event), std::move(stop_event));
  return {std::move(started), {}};
}

std::vector<std::string> Environment() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* p = block; *p != L'\0';) {
    std::wstring_view entry(p);
    entries.push_back(win32::Narrow(entry));
    p += entry.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

namespace {

// A security descriptor whose access list grants the current user full access and nobody
// anything else, inherited by what is created inside, and not widened by the parent folder.
Result<PSECURITY_DESCRIPTOR> PrivateDescriptor() {
  HANDLE token_handle = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token_handle)) {
    return {nullptr, LastError()};
  }
  Handle token(token_handle);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return {nullptr, LastError()};
  }
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    return {nullptr, LastError()};
  }
  // P: protected from inheriting the parent's entries; OICI: passed on to files and folders.
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
  LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return {nullptr, LastError()};
  }
  return {descriptor, {}};
}

}  // namespace

Result<std::string> MakeTempFolder(std::string_view prefix) {
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0 || n > MAX_PATH) return {"", LastError()};
  auto [descriptor, err] = PrivateDescriptor();
  if (err) return {"", err};
  SECURITY_ATTRIBUTES sa{sizeof sa, descriptor, FALSE};
  Result<std::string> result;
  for (int attempt = 0;; ++attempt) {
    auto [suffix, random_err] = RandomHex(8);
    if (random_err) {
      result.err = random_err;
      break;
    }
    std::string path = win32::Narrow(temp) + std::string(prefix) + suffix;
    // Fails when the name exists: a folder is never reused.
    if (CreateDirectoryW(win32::Widen(path).c_str(), &sa)) {
      result.value = std::move(path);
      break;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS || attempt == 100) {
      result.err = LastError();
      break;
    }
  }
  LocalFree(descriptor);
  return result;
}

Error WriteNewFile(const std::string& path, std::span<const std::byte> bytes) {
  // The folder's access list passes on to the file: only the user may read, write and run it.
  Handle file(CreateFileW(win32::Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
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

// Removes what is under `path` and then `path` itself. std::filesystem is not used: MinGW's
// does not see reparse points, and would walk through a junction and empty its target.
class TreeRemover {
 public:
  // Another program (a virus scanner, an indexer) may hold a file for a moment, or keep a
  // deleted one in its folder until it lets go; the whole removal waits for that at most this
  // long.
  static constexpr auto kPatience = std::chrono::seconds(1);

  Error Remove(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD code = GetLastError();
      if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) Keep(code);
      return first_;
    }
    RemoveEntry(path, attributes);
    return first_;
  }

 private:
  void RemoveEntry(const std::wstring& path, DWORD attributes) {
    // Read-only blocks deleting a file, and (under Wine) the files of a read-only folder.
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    const bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
    // A link (symbolic link or junction) is removed itself; what it points to is not ours.
    if (folder && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) RemoveChildren(path);
    while (!(folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str()))) {
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return;
      const bool held = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
                        (folder && code == ERROR_DIR_NOT_EMPTY);
      if (!held || !Patient()) return Keep(code);
      Sleep(50);
    }
  }

  void RemoveChildren(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
      if (GetLastError() != ERROR_FILE_NOT_FOUND) Keep(GetLastError());
      return;
    }
    do {
      const std::wstring_view name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      RemoveEntry(folder + L"\\" + found.cFileName, found.dwFileAttributes);
    } while (FindNextFileW(find, &found));
    FindClose(find);
  }

  // True while there is still time to wait for another program to let go.
  bool Patient() {
    if (!deadline_) deadline_ = Clock::now() + kPatience;
    return Clock::now() < *deadline_;
  }

  void Keep(DWORD code) {
    if (!first_) first_ = win32::SystemError(code);
  }

  Error first_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace

Error RemoveTree(const std::string& path) { return TreeRemover().Remove(win32::Widen(path)); }

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out.push_back('\\');
  out.append(name);
  return out;
}

}  // namespace platform
